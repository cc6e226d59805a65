/*
 * Runs log_write, read_session_log and set_log_level through a CommandTable and checks their
 * replies against the session log, the active level and the stored configuration. Tests open the
 * log in a temporary root, call a command, and read the log back with another command. The log's
 * level and file belong to the process and not to the fixture, so each test starts and ends with a
 * reset.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "commands/command_table.h"
#include "commands/module_commands.h"
#include "config/config.h"
#include "log/log.h"
#include "platform/files.h"
#include "support/quiet_stderr.h"
#include "support/temp_root.h"

namespace veldra::log {
namespace {
namespace fs = std::filesystem;
using commands::Json;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

using test_support::QuietStderr;

class LogCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_for_tests();
    install_log_commands(table);
  }
  // Runs before the members are destroyed, so the log is reset while the temporary root still
  // exists.
  void TearDown() override { reset_for_tests(); }
  Result<commands::Json> call(std::string_view name, Json args) { return table.call(name, args, ctx); }
  std::string session_log() {
    auto r = call("read_session_log", Json::object());
    EXPECT_TRUE(r) << r.error();
    return r ? r->get<std::string>() : "";
  }

  veldra::test_support::TempRoot root;
  QuietStderr quiet;
  commands::CommandTable table;
  commands::Context ctx;
};

TEST_F(LogCommands, LogWriteReadsTheLevelAndUsesScopeAsTarget) {
  open(Level::info, root.path() / "logs");
  struct Case {
    std::string level;
    std::string want;
  };
  // Surrounding blanks and case are ignored, and the unknown fatal counts as info. The message
  // repeats the raw level text, so each case ends the log with its own line.
  for (const Case& c :
       std::vector<Case>{{"  WARNING ", " | W | "}, {"fatal", " | I | "}, {"ERROR", " | E | "}}) {
    auto r =
        call("log_write", {{"level", c.level}, {"scope", "ui # x"}, {"message", "m " + c.level}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
    EXPECT_THAT(session_log(), EndsWith(c.want + "ui # x # m " + c.level + "\n")) << c.level;
  }
  // Below the minimum: answered, not written.
  ASSERT_TRUE(call("log_write", {{"level", "debug"}, {"scope", "ui"}, {"message", "hidden"}}));
  EXPECT_THAT(session_log(), Not(HasSubstr("hidden")));
}

TEST_F(LogCommands, ReadSessionLogIsEmptyWhenThereIsNothingValidToRead) {
  EXPECT_EQ(session_log(), "");  // never opened
  open(Level::info, root.path() / "logs");
  write(Level::info, "t", "bad \xff byte");
  // Bytes that are not UTF-8 are written as U+FFFD, so the line stays readable.
  EXPECT_THAT(session_log(), EndsWith("| I | t # bad \xEF\xBF\xBD byte\n"));
#ifdef _WIN32
  // Windows deletes no file the log holds open: the session log stays readable.
  std::error_code ec;
  EXPECT_FALSE(fs::remove(*current_path(), ec));
  EXPECT_THAT(session_log(), EndsWith("| I | t # bad \xEF\xBF\xBD byte\n"));
#else
  // Unlinking leaves an open handle usable, so the empty answer shows that the command reads by
  // path.
  fs::remove(*current_path());
  EXPECT_EQ(session_log(), "");  // unreadable
#endif
}

TEST_F(LogCommands, SetLogLevelStoresTheTextVerbatimAndFiltersAtOnce) {
  open(Level::info, root.path() / "logs");
  auto r = call("set_log_level", {{"level", "Error"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  auto cfg = config::load_shell_config(root.path());
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(cfg->log_level, "Error");
  write(Level::info, "t", "info line");
  write(Level::warn, "t", "warn line");
  write(Level::error, "t", "error line");
  std::string text = session_log();
  // The confirmation is an info line written under the new level, so raising the level to error
  // hides it.
  EXPECT_THAT(text, Not(HasSubstr("log level set to")));
  EXPECT_THAT(text, Not(HasSubstr("info line")));
  EXPECT_THAT(text, Not(HasSubstr("warn line")));
  EXPECT_THAT(text, HasSubstr("error line"));
}

TEST_F(LogCommands, SetLogLevelConfirmsWhenTheLineIsVisibleAndKeepsOtherKeys) {
  open(Level::info, root.path() / "logs");
  config::ShellConfig before;
  // Saved first, so that a command writing a fresh configuration instead of updating the loaded
  // one would lose this key.
  before.extensions = {"a.b"};
  ASSERT_TRUE(config::save_shell_config(root.path(), before));
  ASSERT_TRUE(call("set_log_level", {{"level", " debug "}}));
  EXPECT_THAT(session_log(), EndsWith(" | I | app # log level set to  debug \n"));
  EXPECT_TRUE(enabled(Level::debug));
  auto cfg = config::load_shell_config(root.path());
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(cfg->log_level, " debug ");
  EXPECT_EQ(cfg->extensions, std::vector<std::string>{"a.b"});
}

TEST_F(LogCommands, SetLogLevelReportsConfigurationFailuresButKeepsTheNewLevel) {
  open(Level::info, root.path() / "logs");
  // A configuration that cannot be loaded.
  root.write("storages/config.json", "{ not json");
  auto r = call("set_log_level", {{"level", "error"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), config::load_shell_config(root.path()).error());
  // The level changes even though the command fails, so a caller must not take an error to mean no
  // effect.
  EXPECT_FALSE(enabled(Level::warn));
  EXPECT_EQ(root.read("storages/config.json"), "{ not json");

  // A configuration that cannot be saved.
  fs::remove(root.path() / "storages/config.json");
  // Fails only writes to config.json, with the code for a full disk. With the broken file gone,
  // loading succeeds, so this error comes from saving.
  platform::WriteFaultInjection fault(
      [](const fs::path& p) { return p.filename() == "config.json" ? ENOSPC : 0; });
  r = call("set_log_level", {{"level", "trace"}});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("os error 28"));
  EXPECT_TRUE(enabled(Level::trace));
  // At trace an info line would be visible, so its absence shows that the confirmation is skipped
  // when saving fails.
  EXPECT_THAT(session_log(), Not(HasSubstr("log level set to")));
}

}  // namespace
}  // namespace veldra::log
