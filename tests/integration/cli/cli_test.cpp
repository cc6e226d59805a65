// veldra-cli as a process: the data root is the directory of the executable, so each test
// runs a copy of it inside a fresh directory.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/cli_copy.h"

namespace {
namespace vt = veldra::test_support;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

using vt::shell_quote;
using Outcome = vt::ProcessResult;

// Adds nothing to CliCopyTest, from which come root_, the data root of this test's own copy, and
// run(). The text given to run() is read as a shell command line, so JSON arguments need quoting.
// The result keeps the exit code, standard output and standard error apart. State passes from one
// run to the next only through files under root_, since each run is a new process.
class Cli : public vt::CliCopyTest {};

// Strips all trailing newlines first, then takes what follows the last one left: "log\nveldra-cli:
// x\n" gives "veldra-cli: x". Without the strip, text that ends in a newline would give an empty
// line. Text with no inner newline comes back whole, and empty text stays empty.
std::string last_line(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  auto pos = t.rfind('\n');
  return pos == std::string::npos ? t : t.substr(pos + 1);
}

TEST_F(Cli, HostInfoNamesTheExecutablesDirectory) {
  // Quiet by default: the answer alone.
  auto quiet = run("invoke host_info");
  ASSERT_EQ(quiet.code, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  auto r = run("-v invoke host_info");
  // The log lines that -v adds must stay out of standard output, or a caller could not parse the
  // answer.
  EXPECT_EQ(r.out, quiet.out);
  ASSERT_EQ(r.code, 0) << r.err;
  auto j = Json::parse(r.out);
  // Json is ordered_json here, which keeps keys in the order of the text, so the comparison pins
  // the order of the fields as well as their names.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "runtime_version", "extensions_root",
                                            "quarn_root"}));
  EXPECT_EQ(j["quarn_root"], root_.string());
  EXPECT_EQ(j["extensions_root"], (root_ / "extensions").string());
  // With -v the start-up line goes to standard error; no log file is written by the tool.
  EXPECT_NE(r.err.find("Veldra Desktop Shell v0.1.0 starting (program_root=" + root_.string()),
            std::string::npos);
  EXPECT_FALSE(fs::exists(root_ / "logs"));
}

TEST_F(Cli, EmptyDataRootHasTheEmptyConfiguration) {
  auto r = run("invoke read_shell_config");
  ASSERT_EQ(r.code, 0) << r.err;
  // Compared as raw text rather than parsed, so key order, spacing and the closing newline are
  // fixed too. Version 0 belongs to a root where no configuration was written; the first write
  // makes it 1.
  EXPECT_EQ(r.out,
            "{\"version\":0,\"extensions\":[],\"home\":null,\"log_level\":\"\",\"languages\":[],"
            "\"sources\":[]}\n");
}

TEST_F(Cli, RoutingErrorsExitOneWithTheTextLast) {
  // `error` leaves out the "veldra-cli: " prefix and the newline, because the loop needs it in two
  // forms: as the whole of standard error, and as the last line after the log.
  struct Case {
    std::string args, error;
  } cases[] = {
      {"invoke host_infox", "Command host_infox not found"},
      {"invoke set_log_level '{}'", "command set_log_level missing required key level"},
      {"invoke log_write '{\"level\":2,\"scope\":\"s\",\"message\":\"m\"}'",
       "invalid args `level` for command `log_write`: invalid type: integer `2`, expected a "
       "string"},
      // Module re-import is the test build's: the shared handlers leave it unanswered.
      {"invoke dev_features", "dev_features: not available in this build"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.code, 1) << c.args;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "veldra-cli: " + c.error + "\n");  // one line, nothing else
    // With -v the program's log comes first, the error is still the last line.
    auto v = run("-v " + c.args);
    EXPECT_EQ(v.code, 1) << c.args;
    EXPECT_EQ(last_line(v.err), "veldra-cli: " + c.error);
  }
}

TEST_F(Cli, ConfigurationRoundTripAndLogLevel) {
  // Run with -v because the text checked next is a log line, which a quiet run does not print.
  auto w = run("-v invoke write_shell_config '{\"config\":{\"extensions\":[\"a\",\"b\"]}}'");
  ASSERT_EQ(w.code, 0) << w.err;
  EXPECT_NE(w.err.find("shell config written (2 extension(s), home=<none>)"), std::string::npos);
  auto r = run("invoke read_shell_config");
  ASSERT_EQ(r.code, 0);
  auto j = Json::parse(r.out);
  // The written configuration carried no version; the write itself raised it from 0 to 1.
  EXPECT_EQ(j["version"], 1);
  EXPECT_EQ(j["extensions"], Json::parse("[\"a\",\"b\"]"));
  auto s = run("invoke set_log_level '{\"level\":\"debug\"}'");
  ASSERT_EQ(s.code, 0) << s.err;
  // A separate process reads the level back, so it must have been stored in the configuration and
  // not just set in the process that took the command.
  EXPECT_EQ(Json::parse(run("invoke read_shell_config").out)["log_level"], "debug");
}

TEST_F(Cli, BadJsonArgumentsAreRefused) {
  auto r = run("invoke host_info '{nope'");
  // Text that does not parse is a usage error, exit code 2. Well-formed arguments that a command
  // refuses, such as a missing key, give 1.
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("not valid JSON"), std::string::npos);
}

TEST_F(Cli, VersionAndHelpGoToStandardOutput) {
  auto version = run("--version");
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "veldra-cli 0.1.0\n");
  EXPECT_EQ(version.err, "");

  auto overview = run("help");
  EXPECT_EQ(overview.code, 0);
  EXPECT_EQ(overview.err, "");
  EXPECT_NE(overview.out.find("exit codes: 0 success, 1 failure, 2 usage error"),
            std::string::npos);
  EXPECT_EQ(run("--help").out, overview.out);

  // Every verb the overview names answers `help <verb>` and `<verb> --help` alike.
  const std::vector<std::string> verbs = {"list",   "install", "uninstall", "enable",
                                          "disable", "home",   "dev",       "sources",
                                          "search", "pack",    "apply-pending", "invoke",
                                          "commands", "crashes", "help"};
  for (const auto& verb : verbs) {
    // The two leading spaces tie the match to a word set off in the overview, so a verb that
    // merely occurs inside a longer word does not count.
    EXPECT_NE(overview.out.find("  " + verb), std::string::npos) << verb;
    auto a = run("help " + verb);
    auto b = run(verb + " --help");
    EXPECT_EQ(a.code, 0) << verb;
    EXPECT_EQ(b.code, 0) << verb;
    EXPECT_EQ(a.out, b.out) << verb;
    // rfind with position 0 can match only at the very start, so this is a prefix test. The usage
    // line must open the help text and name the verb asked for.
    EXPECT_EQ(a.out.rfind("usage: veldra-cli " + verb, 0), 0u) << a.out;
    EXPECT_EQ(a.err + b.err, "") << verb;
  }
}

TEST_F(Cli, UsageErrorsExitTwoWithOneLine) {
  // Unlike the routing cases, `err` is the entire standard error with prefix and newline, so a
  // second line or a changed usage text fails the case.
  struct Case {
    std::string args, err;
  } cases[] = {
      {"lst", "veldra-cli: unknown verb `lst` (did you mean `list`?); see `veldra-cli help`\n"},
      {"frobnicate", "veldra-cli: unknown verb `frobnicate`; see `veldra-cli help`\n"},
      {"help nope", "veldra-cli: unknown verb `nope`; see `veldra-cli help`\n"},
      {"list --bogus",
       "veldra-cli: unknown option `--bogus`; usage: veldra-cli list [--json]\n"},
      {"uninstall",
       "veldra-cli: wrong number of arguments; usage: veldra-cli uninstall <eid>\n"},
      {"install a b",
       "veldra-cli: wrong number of arguments; usage: veldra-cli install "
       "[--allow-downgrade] [--trust-new-key] <eid>[@<version>] | <file.opk>\n"},
      {"install x@",
       "veldra-cli: `x@` is neither <eid>@<version> nor a file; usage: veldra-cli install "
       "[--allow-downgrade] [--trust-new-key] <eid>[@<version>] | <file.opk>\n"},
      {"search --lang", "veldra-cli: --lang needs a language tag; usage: veldra-cli search "
                        "[<text>] [--lang <tag>] [--json]\n"},
      {"sources wipe all", "veldra-cli: unknown sources action `wipe`; usage: veldra-cli sources "
                           "[--json] | sources add <url> | refresh <rid> | remove <rid>\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.code, 2) << c.args;
    EXPECT_EQ(r.out, "") << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
  }
  auto bare = run("");
  EXPECT_EQ(bare.code, 2);
  EXPECT_NE(bare.err.find("usage: veldra-cli"), std::string::npos);
}

// Installed extensions made by hand in the data root, and the configuration read back.
class CliInstalled : public Cli {
 protected:
  // The base set-up comes first because the rest writes under root_. Afterwards three extensions
  // are installed in three different states: notes is enabled, clock is enabled and the home,
  // weather is disabled. The tests below count on these states and on the order notes, clock in
  // the list.
  void SetUp() override {
    Cli::SetUp();
    for (const char* eid : {"notes", "clock", "weather"}) {
      fs::create_directories(root_ / "extensions" / eid);
      std::FILE* f = std::fopen((root_ / "extensions" / eid / "meta.json").c_str(), "w");
      // A failed ASSERT leaves only the function it stands in. Here that is SetUp, and googletest
      // then skips the test body, so no test runs on a half-built root.
      ASSERT_NE(f, nullptr);
      // The eid fills both places, so clock gets the display name "clock app", which the list test
      // looks for.
      std::fprintf(f, R"({"eid":"%s","version":"1.0","name":{"default":"%s app"}})", eid, eid);
      std::fclose(f);
    }
    write_config(R"({"extensions":["notes","clock"],"home":"clock"})");
  }
  void write_config(const std::string& config) {
    // The command expects the configuration under a "config" key, so callers pass only the inner
    // object. Quoting keeps the shell from eating the JSON's double quotes.
    auto r = run("invoke write_shell_config " + shell_quote("{\"config\":" + config + "}"));
    ASSERT_EQ(r.code, 0) << r.err;
  }
  // Starts a new process on each call and so shows what is on disk at that moment. If the run
  // prints no JSON, parse throws and the test fails.
  Json config() { return Json::parse(run("invoke read_shell_config").out); }
};

TEST_F(CliInstalled, TyposAreRefusedWithoutChangingAnything) {
  // Taken before the refused commands and compared after them, so a command that reports the error
  // but still edits the list or the home is caught.
  const Json before = config();
  for (const char* verb : {"uninstall", "home", "enable", "disable"}) {
    auto r = run(std::string(verb) + " note");
    EXPECT_EQ(r.code, 1) << verb;
    EXPECT_EQ(r.out, "") << verb;
    EXPECT_EQ(r.err,
              "veldra-cli: no extension `note` is installed or queued (did you mean `notes`?)\n")
        << verb;
  }
  // This name is far from all three eids, so the message must come without a suggestion.
  EXPECT_EQ(run("uninstall zzzzzzzz").err,
            "veldra-cli: no extension `zzzzzzzz` is installed or queued\n");
  EXPECT_EQ(config(), before);
  // An uninstall is queued as a marker file named <eid>.uninstall; a refused one must leave no
  // marker behind.
  EXPECT_FALSE(fs::exists(root_ / "extensions" / "note.uninstall"));
}

TEST_F(CliInstalled, ConfigurationFollowsThePanelsRules) {
  // The steps share one data root and each starts from the state the one before it left, so
  // inserting or moving a step changes what all later ones must expect. Array order counts:
  // disabling clock leaves notes, weather, and choosing it as home then appends it, giving notes,
  // weather, clock rather than its old place. `home` is JSON text, so that both "\"clock\"" and
  // "null" can be parsed and compared.
  struct Step {
    std::string args, out;
    std::string extensions, home;  // the configuration after the step
  } steps[] = {
      {"enable weather", "`weather` enabled (takes effect at the next start)\n",
       R"(["notes","clock","weather"])", "\"clock\""},
      {"enable weather", "`weather` was already enabled\n", R"(["notes","clock","weather"])",
       "\"clock\""},
      // Disabling the home leaves no home.
      {"disable clock", "`clock` disabled (takes effect at the next start)\n",
       R"(["notes","weather"])", "null"},
      // Choosing a disabled extension as home enables it.
      {"home clock", "home extension: `clock`\n", R"(["notes","weather","clock"])",
       "\"clock\""},
      {"home --none", "no home extension\n", R"(["notes","weather","clock"])", "null"},
      {"home weather", "home extension: `weather`\n", R"(["notes","weather","clock"])",
       "\"weather\""},
      // Uninstalling takes the eid out of the list and out of the home.
      {"uninstall weather",
       "uninstall `weather` queued: removed at the next start of the program (or now: "
       "veldra-cli apply-pending)\n",
       R"(["notes","clock"])", "null"},
  };
  for (const auto& s : steps) {
    auto r = run(s.args);
    EXPECT_EQ(r.code, 0) << s.args << ": " << r.err;
    EXPECT_EQ(r.out, s.out) << s.args;
    EXPECT_EQ(r.err, "") << s.args;
    Json c = config();
    EXPECT_EQ(c["extensions"], Json::parse(s.extensions)) << s.args;
    EXPECT_EQ(c["home"], Json::parse(s.home)) << s.args;
  }
  EXPECT_TRUE(fs::exists(root_ / "extensions" / "weather.uninstall"));
}

TEST_F(CliInstalled, ListMarksQueuedWorkAndSpeaksJson) {
  ASSERT_EQ(run("uninstall notes").code, 0);
  // A queued install of an extension not installed yet: a marker naming a cached package.
  {
    std::FILE* f = std::fopen((root_ / "extensions" / "fresh.install").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("fresh_2.0.local.opk", f);
    std::fclose(f);
  }
  auto text = run("list");
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.err, "");
  // Gives the row that begins with the eid and a space, or an empty string if there is none.
  // Searching for a newline before the eid keeps a display name such as "clock app" further along
  // a row from matching. The first row has no newline before it and is handled apart; for the
  // others ++at steps over the newline.
  auto line_of = [&](const std::string& eid) {
    size_t at = text.out.find("\n" + eid + " ");
    if (text.out.rfind(eid + " ", 0) == 0) at = 0; else if (at != std::string::npos) ++at;
    if (at == std::string::npos) return std::string();
    return text.out.substr(at, text.out.find('\n', at) - at);
  };
  EXPECT_NE(line_of("notes").find("[removal queued]"), std::string::npos) << text.out;
  EXPECT_NE(line_of("fresh").find("[install queued]"), std::string::npos) << text.out;
  EXPECT_NE(line_of("clock").find("enabled,home"), std::string::npos) << text.out;
  // An absent row would pass this check too; the one above it has already shown that clock's row
  // exists.
  EXPECT_EQ(line_of("clock").find("queued"), std::string::npos) << text.out;
  EXPECT_NE(line_of("weather").find("disabled"), std::string::npos) << text.out;

  auto json = run("list --json");
  ASSERT_EQ(json.code, 0) << json.err;
  Json rows = Json::parse(json.out);
  // Keyed by eid so that the checks do not depend on the order of the rows.
  std::map<std::string, Json> by_eid;
  for (const auto& r : rows) by_eid[r["eid"]] = r;
  // The three installed extensions plus fresh, which exists only as an install marker.
  ASSERT_EQ(by_eid.size(), 4u) << json.out;
  EXPECT_EQ(by_eid["notes"]["queued"], "uninstall");
  EXPECT_EQ(by_eid["notes"]["enabled"], false);  // the uninstall took it out of the list
  EXPECT_EQ(by_eid["fresh"]["queued"], "install");
  // The marker's file name contains 2.0, but the version shown is that of an installed extension,
  // and fresh is not installed.
  EXPECT_EQ(by_eid["fresh"]["version"], nullptr);
  EXPECT_EQ(by_eid["clock"]["queued"], nullptr);
  EXPECT_EQ(by_eid["clock"]["home"], true);
  EXPECT_EQ(by_eid["clock"]["name"], "clock app");
  EXPECT_EQ(by_eid["weather"]["enabled"], false);
  // A queued install can be uninstalled (cancelled) by its eid.
  auto cancel = run("uninstall fresh");
  EXPECT_EQ(cancel.code, 0) << cancel.err;
  // With no installed folder to remove, uninstalling deletes the install marker, which cancels the
  // queued work.
  EXPECT_FALSE(fs::exists(root_ / "extensions" / "fresh.install"));
}

TEST_F(CliInstalled, ApplyPendingReportsEachItemQuietly) {
  ASSERT_EQ(run("uninstall notes").code, 0);
  auto r = run("apply-pending");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "removed `notes`\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(root_ / "extensions" / "notes"));
  // A queued install whose package is missing fails, and says so in one line.
  {
    std::FILE* f = std::fopen((root_ / "extensions" / "ghost.install").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("ghost_1.0.local.opk", f);
    std::fclose(f);
  }
  auto failed = run("apply-pending");
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "veldra-cli: install of `ghost` failed (run with -v to see why)\n");
  // The failed install is not kept for another try: the next run finds an empty queue and
  // succeeds.
  auto nothing = run("apply-pending");
  EXPECT_EQ(nothing.code, 0);
  EXPECT_EQ(nothing.out, "nothing queued\n");
}

TEST_F(CliInstalled, DevelopmentLinkSurvivesUninstall) {
  // The author's folder lies outside extensions/, so the link and its target can be checked
  // separately.
  const fs::path folder = root_ / "work" / "hello";
  fs::create_directories(folder);
  {
    std::FILE* f = std::fopen((folder / "meta.json").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(R"({"eid":"hello","version":"0.0.1","name":{"default":"Hello"}})", f);
    std::fclose(f);
  }
  auto r = run("dev " + shell_quote(folder.string()));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::is_symlink(root_ / "extensions" / "hello"));
  const Json enabled = config()["extensions"];
  EXPECT_NE(std::find(enabled.begin(), enabled.end(), Json("hello")), enabled.end());
  Json rows = Json::parse(run("list --json").out);
  // Without this flag the loop would pass when no row for hello is listed at all.
  bool seen = false;
  for (const auto& row : rows)
    if (row["eid"] == "hello") {
      seen = true;
      EXPECT_EQ(row["development"], true);
      EXPECT_EQ(row["enabled"], true);
    }
  EXPECT_TRUE(seen) << rows.dump();
  EXPECT_NE(run("list").out.find("enabled,development"), std::string::npos);

  // A package-installed extension is not replaced by a link.
  auto clash = run("dev " + shell_quote((root_ / "extensions" / "notes").string()));
  EXPECT_EQ(clash.code, 1);

  ASSERT_EQ(run("uninstall hello").code, 0);
  auto applied = run("apply-pending");
  EXPECT_EQ(applied.code, 0) << applied.err;
  // symlink_status looks at the link itself. A plain exists(path) follows it and would also answer
  // false for a link left behind with its target gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "extensions" / "hello")));
  EXPECT_TRUE(fs::exists(folder / "meta.json"));  // the author's folder survives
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

  // Here the control characters arrive through the command line and come back in an error message.
  // The newline must be shown as a backslash and n, or the text after it would look like a line of
  // its own.
  auto removed = run("sources remove " + shell_quote("x\x1b[2J\nforged line"));
  EXPECT_EQ(removed.code, 1);
  EXPECT_NE(removed.err.find(R"(x\u{1b}[2J\nforged line)"), std::string::npos) << removed.err;

  for (const auto* text : {&listed.out, &listed.err, &removed.out, &removed.err}) {
    EXPECT_EQ(text->find('\x1b'), std::string::npos) << *text;
    EXPECT_EQ(text->find('\x07'), std::string::npos) << *text;
    // U+009B is searched for as its two UTF-8 bytes, because 0x9b alone can be part of an ordinary
    // character.
    EXPECT_EQ(text->find("\xc2\x9b"), std::string::npos) << *text;
  }
}

}  // namespace

namespace {

// JSON output escapes C0 controls by itself; DEL and the C1 controls (which some terminals
// obey like ESC sequences) are escaped too, and the text still reads back as the same
// value. Other characters, whose UTF-8 bytes may lie in 0x80..0x9f, stay as they are.
TEST_F(Cli, JsonOutputEscapesDelAndC1Controls) {
  const fs::path ext = root_ / "extensions" / "odd";
  fs::create_directories(ext);
  // The literal is split because a hex escape takes every hex digit that follows: "\x7fb" would be
  // one oversized escape. The last three characters must survive unescaped: the euro sign has 0x82
  // among its bytes, and U+00A0 shares the lead byte 0xc2 with the C1 controls but lies just past
  // their range.
  const std::string name = "a\x7f" "b\xc2\x85" "c\xc2\x9b" "1m\x1b[2J \xe2\x82\xac \xc3\xa9 \xc2\xa0";
  {
    std::FILE* f = std::fopen((ext / "meta.json").c_str(), "w");
    ASSERT_NE(f, nullptr);
    // dump() escapes ESC but writes DEL and the C1 controls as they are, so the tool reads those
    // raw from the file and must escape them itself.
    std::fputs(Json{{"eid", "odd"}, {"version", "1"}, {"name", {{"default", name}}}}.dump().c_str(), f);
    std::fclose(f);
  }
  // The two commands print different row shapes, and both outputs have to be escaped.
  for (const char* args : {"invoke list_extensions", "list --json"}) {
    auto r = run(args);
    ASSERT_EQ(r.code, 0) << args << ": " << r.err;
    EXPECT_EQ(r.out.find('\x7f'), std::string::npos) << args;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << args;
    // Looks at byte pairs, since U+0080 to U+009F are encoded as 0xc2 followed by 0x80 to 0x9f.
    // Writing the bound as i + 1 keeps the second byte in range and avoids wrapping below zero on
    // empty output.
    for (size_t i = 0; i + 1 < r.out.size(); ++i) {
      const auto a = static_cast<unsigned char>(r.out[i]), b = static_cast<unsigned char>(r.out[i + 1]);
      EXPECT_FALSE(a == 0xc2 && b >= 0x80 && b <= 0x9f) << args << ": C1 control at " << i;
    }
    for (const char* escape : {"\\u007f", "\\u0085", "\\u009b", "\\u001b"})
      EXPECT_NE(r.out.find(escape), std::string::npos) << args << ": " << escape;
    EXPECT_NE(r.out.find("\xe2\x82\xac \xc3\xa9 \xc2\xa0"), std::string::npos) << args;
    const Json parsed = Json::parse(r.out);
    const Json& row = parsed.is_array() ? parsed[0] : parsed;
    // The name may be an object of languages or a plain string; either way the parsed value must
    // equal the original, which shows that escaping changed only the spelling.
    const Json& shown = row["name"].is_object() ? row["name"]["default"] : row["name"];
    EXPECT_EQ(shown.get<std::string>(), name) << args;
  }
}

}  // namespace

