#pragma once
// The set-up shared by the suites that run veldra-cli on native code as a child process: a
// data root holding a copy of the program and the sample extension (example.hello), to
// which a test adds fixture libraries as extensions of their own and writes the user's
// configuration. The including target defines VELDRA_CLI_PATH and VELDRA_EXAMPLE_EXT_DIR.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "native_support.h"
#include "support/process.h"
#include "support/temp_root.h"

namespace veldra::test_support {

class ExampleRootTest : public ::testing::Test {
 protected:
  using Json = nlohmann::ordered_json;

  void SetUp() override {
    namespace fs = std::filesystem;
    fs::copy_file(VELDRA_CLI_PATH, root_.path() / "veldra-cli");
    fs::create_directories(root_.path() / "extensions");
    fs::copy(VELDRA_EXAMPLE_EXT_DIR, root_.path() / "extensions" / "example.hello",
             fs::copy_options::recursive);
  }

  // Installs the fixture library `fixture` as extension `eid` providing the capability
  // `eid` from its library `lib`.
  void install_fixture(const std::string& eid, const std::string& version,
                       const std::string& lib, const std::string& fixture) const {
    namespace fs = std::filesystem;
    const fs::path ext = root_.path() / "extensions" / eid;
    fs::create_directories(ext / "native" / "linux-x86_64");
    fs::copy_file(fixture_path(fixture), ext / "native" / "linux-x86_64" / (lib + ".so"));
    const Json meta = {{"eid", eid},
                       {"version", version},
                       {"name", {{"default", "C"}}},
                       {"capabilities",
                        {{"provides", Json::array({{{"id", eid}, {"lib", lib}, {"abi", 1}}})}}}};
    std::ofstream(ext / "meta.json") << meta.dump();
  }

  void write_config(const Json& config) const {
    std::filesystem::create_directories(root_.path() / "storages");
    std::ofstream(root_.path() / "storages" / "config.json") << config.dump();
  }
  Json config() const { return Json::parse(slurp(root_.path() / "storages" / "config.json")); }

  // The copy of the program, quoted for the shell.
  std::string cli() const { return shell_quote((root_.path() / "veldra-cli").string()); }

  TempRoot root_;
};

}  // namespace veldra::test_support
