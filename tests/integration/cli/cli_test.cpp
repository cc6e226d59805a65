// veldra-cli as a process: the data root is the directory of the executable, so each test
// runs a copy of it inside a fresh directory.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "support/cli_copy.h"

namespace {
namespace vt = veldra::testing;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

using vt::shell_quote;
using Outcome = vt::ProcessResult;

class Cli : public vt::CliCopyTest {};

std::string last_line(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  auto pos = t.rfind('\n');
  return pos == std::string::npos ? t : t.substr(pos + 1);
}

TEST_F(Cli, HostInfoNamesTheExecutablesDirectory) {
  auto r = run("invoke host_info");
  ASSERT_EQ(r.code, 0) << r.err;
  auto j = Json::parse(r.out);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "runtime_version", "extensions_root",
                                            "quarn_root"}));
  EXPECT_EQ(j["quarn_root"], root_.string());
  EXPECT_EQ(j["extensions_root"], (root_ / "extensions").string());
  // The start-up line goes to standard error, and no log file is written by the tool.
  EXPECT_NE(r.err.find("Veldra Desktop Shell v0.1.0 starting (program_root=" + root_.string()),
            std::string::npos);
  EXPECT_FALSE(fs::exists(root_ / "logs"));
}

TEST_F(Cli, EmptyDataRootHasTheEmptyConfiguration) {
  auto r = run("invoke read_shell_config");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"version\":0,\"extensions\":[],\"home\":null,\"log_level\":\"\",\"languages\":[],"
            "\"sources\":[]}\n");
}

TEST_F(Cli, RoutingErrorsExitOneWithTheTextLast) {
  struct Case {
    std::string args, error;
  } cases[] = {
      {"invoke host_infox", "Command host_infox not found"},
      {"invoke set_log_level '{}'", "command set_log_level missing required key level"},
      {"invoke log_write '{\"level\":2,\"scope\":\"s\",\"message\":\"m\"}'",
       "invalid args `level` for command `log_write`: invalid type: integer `2`, expected a "
       "string"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.code, 1) << c.args;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(last_line(r.err), c.error);
  }
}

TEST_F(Cli, ConfigurationRoundTripAndLogLevel) {
  auto w = run("invoke write_shell_config '{\"config\":{\"extensions\":[\"a\",\"b\"]}}'");
  ASSERT_EQ(w.code, 0) << w.err;
  EXPECT_NE(w.err.find("shell config written (2 extension(s), home=<none>)"), std::string::npos);
  auto r = run("invoke read_shell_config");
  ASSERT_EQ(r.code, 0);
  auto j = Json::parse(r.out);
  EXPECT_EQ(j["version"], 1);
  EXPECT_EQ(j["extensions"], Json::parse("[\"a\",\"b\"]"));
  auto s = run("invoke set_log_level '{\"level\":\"debug\"}'");
  ASSERT_EQ(s.code, 0) << s.err;
  EXPECT_EQ(Json::parse(run("invoke read_shell_config").out)["log_level"], "debug");
}

TEST_F(Cli, BadJsonArgumentsAreRefused) {
  auto r = run("invoke host_info '{nope'");
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("not valid JSON"), std::string::npos);
}

}  // namespace

namespace {

// Extension names, versions and the command line's own arguments reach the terminal with
// their control characters escaped: no row can clear the screen or retitle the window.
TEST_F(Cli, OutsideTextReachesTheTerminalEscaped) {
  const fs::path ext = root_ / "extensions" / "evil";
  fs::create_directories(ext);
  {
    std::FILE* f = std::fopen((ext / "meta.json").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(R"({"eid":"evil","version":"1\u001b[2J","name":{"default":"Evil\u001b]0;owned\u0007\u009b1m"}})",
               f);
    std::fclose(f);
  }
  auto listed = run("list");
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_NE(listed.out.find(R"(1\u{1b}[2J)"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find(R"(Evil\u{1b}]0;owned\u{7}\u{9b}1m)"), std::string::npos) << listed.out;

  auto removed = run("sources remove " + shell_quote("x\x1b[2J\nforged line"));
  EXPECT_EQ(removed.code, 1);
  EXPECT_NE(removed.err.find(R"(x\u{1b}[2J\nforged line)"), std::string::npos) << removed.err;

  for (const auto* text : {&listed.out, &listed.err, &removed.out, &removed.err}) {
    EXPECT_EQ(text->find('\x1b'), std::string::npos) << *text;
    EXPECT_EQ(text->find('\x07'), std::string::npos) << *text;
    EXPECT_EQ(text->find("\xc2\x9b"), std::string::npos) << *text;
  }
}

}  // namespace
