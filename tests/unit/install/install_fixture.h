#pragma once
// Shared set-up for the installer tests: a fresh data root, the log open at trace level in
// it (its standard-error copy silenced), and helpers to build packages and read results.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "config/config.h"
#include "install/installer.h"
#include "log/log.h"
#include "opk_builder.h"
#include "platform/files.h"
#include "support/quiet_stderr.h"
#include "support/temp_root.h"

namespace veldra::test_support {

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quiet_.emplace();
    log::reset_for_tests();
    log::open(log::Level::trace, root.path() / "logs");
  }
  void TearDown() override {
    log::reset_for_tests();
    quiet_.reset();
  }

  std::filesystem::path ext_root() const { return root.path() / "extensions"; }
  std::filesystem::path pkg(const std::string& name) const { return root.path() / name; }

  // A package with meta.json for `eid`/`version` plus the given files.
  std::filesystem::path make_package(const std::string& file, const std::string& eid,
                                     const std::string& version, std::vector<OpkEntry> files = {}) {
    files.insert(files.begin(), {"meta.json", meta_json(eid, version)});
    write_opk(pkg(file), files);
    return pkg(file);
  }

  std::string log_text() const {
    auto p = log::current_path();
    return p ? platform::read_file(*p).value_or("") : "";
  }

  // Names directly under the extensions root, sorted.
  std::vector<std::string> root_names() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(ext_root(), ec))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::vector<std::string> configured_extensions() const {
    auto cfg = config::load_shell_config(root.path());
    EXPECT_TRUE(cfg) << cfg.error();
    return cfg ? cfg->extensions : std::vector<std::string>{};
  }

  TempRoot root;

 private:
  std::optional<QuietStderr> quiet_;
};

}  // namespace veldra::test_support
