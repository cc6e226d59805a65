#pragma once
// A fixture for tests that run veldra-cli as a process. Its data root is the directory of
// its executable, so each test runs a copy of it inside a fresh directory, `root_`.
// The including test target defines VELDRA_CLI_PATH (the built veldra-cli).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_root.h"

namespace veldra::test_support {

class CliCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_directory("veldra-cli-");
    const std::filesystem::path built = VELDRA_CLI_PATH;
    cli_ = root_ / built.filename();
    std::filesystem::copy_file(built, cli_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Runs the copy with `args`, each passed as it is.
  ProcessResult run_args(const std::vector<std::string>& args) const { return run_program(cli_, args); }

#ifndef _WIN32
  // Runs the copy with `args`, already quoted for the shell where needed.
  ProcessResult run(const std::string& args) const {
    return run_shell(shell_quote(cli_.string()) + " " + args);
  }
#endif

  std::filesystem::path root_;
  std::filesystem::path cli_;  // the copy
};

}  // namespace veldra::test_support
