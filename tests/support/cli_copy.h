#pragma once
// A fixture for tests that run veldra-cli as a process. Its data root is the directory of
// its executable, so each test runs a copy of it inside a fresh directory, `root_`.
// The including test target defines VELDRA_CLI_PATH (the built veldra-cli).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "support/process.h"

namespace veldra::test_support {

class CliCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (std::filesystem::temp_directory_path() / "veldra-cli-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    root_ = templ;
    std::filesystem::copy_file(VELDRA_CLI_PATH, root_ / "veldra-cli");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Runs the copy with `args`, already quoted for the shell where needed.
  ProcessResult run(const std::string& args) const {
    return run_shell(shell_quote((root_ / "veldra-cli").string()) + " " + args);
  }

  std::filesystem::path root_;
};

}  // namespace veldra::test_support
