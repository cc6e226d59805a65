// veldra-cli run as a process, with no shell in between: the answers the program gives
// about itself and a local package's way from the queue into the extensions folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "opk_builder.h"
#include "platform/paths.h"
#include "support/cli_copy.h"

namespace {
namespace vt = veldra::test_support;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;

class CliSmoke : public vt::CliCopyTest {
 protected:
  // The JSON answer of a run that must succeed.
  Json json_of(const std::vector<std::string>& args) {
    auto r = run_args(args);
    EXPECT_EQ(r.code, 0) << r.err;
    auto parsed = Json::parse(r.out, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << r.out;
    return parsed;
  }
};

// The data root is the folder of the executable, whatever the system spells it like.
TEST_F(CliSmoke, HostInfoNamesTheCopysFolder) {
  const Json info = json_of({"invoke", "host_info"});
  EXPECT_EQ(info["name"], "Veldra Desktop Shell");
  EXPECT_EQ(info["quarn_root"], veldra::platform::display(root_));
  EXPECT_EQ(info["extensions_root"], veldra::platform::display(root_ / "extensions"));
  EXPECT_EQ(json_of({"invoke", "read_shell_config"})["extensions"], Json::array());

  auto unknown = run_args({"invoke", "no_such_command"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_THAT(unknown.err, HasSubstr("Command no_such_command not found"));
  EXPECT_EQ(run_args({"no-such-verb"}).code, 2);
}

// A package from a local file is queued, listed as queued, applied, then listed as
// installed and enabled; its removal is queued and applied the same way.
TEST_F(CliSmoke, LocalPackageGoesThroughTheQueue) {
  const fs::path package = root_ / "hello.opk";
  vt::write_opk(package, {{"meta.json", R"({"eid":"com.example.hello","version":"1.2.0",)"
                                        R"("name":{"default":"Hello"},"ui":{"entry":"ui/index.js"}})"},
                          {"ui/index.js", "export default {};\n"}});
  auto queued = run_args({"install", veldra::platform::path_to_utf8(package)});
  ASSERT_EQ(queued.code, 0) << queued.err;
  auto listed = run_args({"list"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr("com.example.hello"));
  EXPECT_THAT(listed.out, HasSubstr("[install queued]"));
  EXPECT_FALSE(fs::exists(root_ / "extensions/com.example.hello/meta.json"));

  auto applied = run_args({"apply-pending"});
  ASSERT_EQ(applied.code, 0) << applied.err;
  EXPECT_TRUE(fs::exists(root_ / "extensions/com.example.hello/ui/index.js"));
  const Json rows = json_of({"list", "--json"});
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["eid"], "com.example.hello");
  EXPECT_EQ(rows[0]["version"], "1.2.0");
  EXPECT_EQ(rows[0]["name"], "Hello");
  EXPECT_EQ(rows[0]["page"], true);
  EXPECT_EQ(rows[0]["enabled"], true);
  EXPECT_EQ(rows[0]["queued"], nullptr);

  ASSERT_EQ(run_args({"uninstall", "com.example.hello"}).code, 0);
  EXPECT_THAT(run_args({"list"}).out, HasSubstr("[removal queued]"));
  ASSERT_EQ(run_args({"apply-pending"}).code, 0);
  EXPECT_FALSE(fs::exists(root_ / "extensions/com.example.hello"));
  EXPECT_THAT(run_args({"list"}).out, Not(HasSubstr("com.example.hello")));
}

}  // namespace
