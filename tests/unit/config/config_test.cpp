/*
 * Tests the shell configuration from both ends: loading and saving under a root directory, and the
 * read and write commands that page script calls. Each test works in its own temporary root, and
 * the commands use the root in force without being given a path. Files are compared byte for byte
 * before and after, because a failed load or save must not change what is on disk. Write faults
 * are injected for the life of an object, so its scope decides which writes fail. The command
 * tests also read back the log.
 */
#include "commands/module_commands.h"
#include "config/config.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "commands/command_table.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "support/temp_root.h"

namespace veldra::config {
namespace {
namespace fs = std::filesystem;
using veldra::test_support::TempRoot;

const char* const kConfigFile = "storages/config.json";

// The path in the form error messages quote it, so expected texts match on every platform.
std::string config_file_shown(const TempRoot& root) {
  return platform::display(root.path() / "storages" / "config.json");
}

// Directory order is unspecified, so callers compare the whole list only when one name is
// expected, and otherwise count or search. The directory must exist, as the iterator throws if it
// cannot be opened.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

TEST(ShellConfig, NoFileGivesTheEmptyConfiguration) {
  TempRoot root;
  auto config = load_shell_config(root.path());
  ASSERT_TRUE(config) << config.error();
  // A missing file is not the same as an empty object: here version is 0 and the log level is
  // empty, while `{}` gives version 1 and "info", as the next test shows.
  EXPECT_EQ(*config, ShellConfig::empty());
  EXPECT_EQ(
      to_json(*config).dump(),
      R"({"version":0,"extensions":[],"home":null,"log_level":"","languages":[],"sources":[]})");
  EXPECT_FALSE(fs::exists(root.path() / "storages")) << "loading must not create anything";
}

TEST(ShellConfig, EmptyObjectTakesTheParsedDefaults) {
  TempRoot root;
  // The space before and the newline after the object are accepted; only other text after it makes
  // the file malformed.
  root.write(kConfigFile, " {}\n");
  auto config = load_shell_config(root.path());
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->version, 1u);
  EXPECT_EQ(config->log_level, "info");
  EXPECT_FALSE(config->home);
  EXPECT_TRUE(config->extensions.empty() && config->languages.empty() && config->sources.empty());
}

TEST(ShellConfig, SaveWritesTheFileFormAndLoadsBack) {
  TempRoot root;
  ShellConfig c;
  // Version and log level are left at the values a new ShellConfig has, 1 and "info", which then
  // appear in the file.
  c.extensions = {"a"};
  c.sources = {SourceEntry{"r", {}, "u"}};
  ASSERT_TRUE(save_shell_config(root.path(), c));
  // The file form is fixed to the byte: two-space indent, record order of keys, empty lists and
  // maps on one line, and no newline at the end.
  EXPECT_EQ(root.read(kConfigFile),
            "{\n"
            "  \"version\": 1,\n"
            "  \"extensions\": [\n"
            "    \"a\"\n"
            "  ],\n"
            "  \"home\": null,\n"
            "  \"log_level\": \"info\",\n"
            "  \"languages\": [],\n"
            "  \"sources\": [\n"
            "    {\n"
            "      \"rid\": \"r\",\n"
            "      \"name\": {},\n"
            "      \"url\": \"u\"\n"
            "    }\n"
            "  ]\n"
            "}");

  // Values at the edges must survive the round trip: 4294967295 is the largest u32, "Debug " keeps
  // its capital and trailing space, the extensions stay unsorted, and one name is not ASCII.
  ShellConfig full;
  full.version = 4294967295u;
  full.extensions = {"b", "a"};
  full.home = "a";
  full.log_level = "Debug ";
  full.languages = {LanguageEntry{"Deutsch", "de"}};
  full.sources = {SourceEntry{"r1", {{"en", "One"}, {"zh-CN", "一"}}, "http://127.0.0.1:1"}};
  ASSERT_TRUE(save_shell_config(root.path(), full));
  auto loaded = load_shell_config(root.path());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, full);
}

TEST(ShellConfig, MalformedFilesAreRefusedAndLeftAlone) {
  struct Case {
    const char* text;
    // With nullptr only the prefix and the presence of a line and column are checked, not the
    // wording between them.
    const char* message;  // after "failed to parse manifest `<path>`: "
  };
  // Columns count from one and name the last character read. In `{"version":-1}` the value fills
  // columns 12 and 13, so 13 is reported. A missing key is noticed at the closing brace of its
  // record: in the first row that brace is column 33. A duplicate is noticed at the end of the
  // second key, column 18 in the `home` row. The last row has seven elements for a record of six
  // fields, so the extra one is refused.
  const Case cases[] = {
      {R"({"sources":[{"rid":"r","name":{}}]})", "missing field `url` at line 1 column 33"},
      {R"({"languages":[{"name":"Deutsch"}]})", "missing field `code` at line 1 column 32"},
      {R"({} x)", nullptr},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"version":1.5})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 14"},
      {R"({"version":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {R"({"home":"a","home":null})", "duplicate field `home` at line 1 column 18"},
      {R"({"extensions":"a"})",
       "invalid type: string \"a\", expected a sequence at line 1 column 17"},
      {R"({"log_level":null})", "invalid type: null, expected a string at line 1 column 17"},
      {R"([1, ["a"], null, "debug", [], [], 5])", nullptr},
  };
  for (const auto& c : cases) {
    // A new root per case, so no earlier file can affect the result.
    TempRoot root;
    root.write(kConfigFile, c.text);
    auto config = load_shell_config(root.path());
    ASSERT_FALSE(config) << c.text;
    const std::string prefix = "failed to parse manifest `" + config_file_shown(root) + "`: ";
    ASSERT_EQ(config.error().substr(0, prefix.size()), prefix) << config.error();
    if (c.message) {
      EXPECT_EQ(config.error().substr(prefix.size()), c.message);
    }
    EXPECT_NE(config.error().find(" at line 1 column "), std::string::npos) << config.error();
    // Loading must leave even a broken file untouched, since it may be the user's only copy.
    EXPECT_EQ(root.read(kConfigFile), c.text);
  }
}

TEST(ShellConfig, RecordAsArrayAndUnknownKeys) {
  TempRoot root;
  // An array fills the fields in record order and may stop early: 2 is the version, "debug" the
  // fourth field, and languages and sources are left out.
  root.write(kConfigFile, R"([2, ["a"], null, "debug"])");
  auto config = load_shell_config(root.path());
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->version, 2u);
  EXPECT_EQ(config->log_level, "debug");

  // From here on the file holds an object with a key the record lacks, to see what a load followed
  // by a save does to it.
  root.write(kConfigFile, R"({"theme":"dark","log_level":"warn"})");
  config = load_shell_config(root.path());
  ASSERT_TRUE(config) << config.error();
  ASSERT_TRUE(save_shell_config(root.path(), *config));
  // Keys the record does not know are kept for whoever wrote them.
  EXPECT_NE(root.read(kConfigFile).find("\"theme\": \"dark\""), std::string::npos);
  EXPECT_NE(root.read(kConfigFile).find("\"log_level\": \"warn\""), std::string::npos);
}

TEST(ShellConfig, UnreadableFileNamesThePath) {
  TempRoot root;
  // A directory in the file's place exists but cannot be read as a file, so the result is an error
  // and not the empty configuration of a missing file.
  fs::create_directories(root.path() / "storages" / "config.json");
  auto config = load_shell_config(root.path());
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error(), "failed to read `" + config_file_shown(root) +
                                "`: " + platform::system_error_text(EISDIR));
}

TEST(ShellConfig, FailedSaveKeepsThePreviousFileAndNoTemporaryFile) {
  TempRoot root;
  root.write(kConfigFile, R"({"log_level":"warn"})");
  {
    // While this object lives, writes fail with the errno the callback returns; the block ends it
    // before the file is checked.
    platform::WriteFaultInjection fault([](const fs::path&) { return EACCES; });
    ShellConfig c;
    c.log_level = "debug";
    auto saved = save_shell_config(root.path(), c);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "failed to read `" + config_file_shown(root) +
                                 "`: " + platform::system_error_text(EACCES));
  }
  EXPECT_EQ(root.read(kConfigFile), R"({"log_level":"warn"})");
  // The listing holds exactly one name, so nothing the save may have begun was left behind.
  EXPECT_EQ(names_in(root.path() / "storages"), std::vector<std::string>{"config.json"});
  // A full disk in the middle of the write leaves the same.
  {
    platform::WriteFaultInjection fault([](const fs::path&) { return ENOSPC; });
    EXPECT_FALSE(save_shell_config(root.path(), ShellConfig{}));
  }
  EXPECT_EQ(root.read(kConfigFile), R"({"log_level":"warn"})");
  EXPECT_EQ(names_in(root.path() / "storages"), std::vector<std::string>{"config.json"});
}

TEST(ShellConfig, StoragesDirectoryThatCannotBeMadeIsReported) {
  TempRoot root;
  // An ordinary file already has the directory's name, so the directory cannot be created. Only
  // the prefix is compared, and it must name the directory rather than the configuration file.
  root.write("storages", "a file where the directory should be");
  auto saved = save_shell_config(root.path(), ShellConfig{});
  ASSERT_FALSE(saved);
  const std::string prefix =
      "failed to read `" + platform::display(root.path() / "storages") + "`: ";
  EXPECT_EQ(saved.error().substr(0, prefix.size()), prefix) << saved.error();
}

// The two commands, driven through the command table as page script drives them.
class ConfigCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the config commands get handlers; the log is reset before it is opened, so no earlier
    // test's log stays in use.
    install_config_commands(table_);
    log::reset_for_tests();
    log::open(log::Level::trace, root_.path() / "logs");
  }
  // Runs before the members are destroyed, so the log is let go while root_ still exists.
  void TearDown() override { log::reset_for_tests(); }
  Result<commands::Json> call(std::string_view name, const json::Json& args) {
    // An empty context is enough: the commands take neither the root nor the log from it.
    commands::Context ctx;
    return table_.call(name, args, ctx);
  }
  // Gives an empty text when no log is open or it cannot be read, so a search for a line then
  // fails instead of crashing.
  std::string log_text() const {
    auto path = log::current_path();
    return path ? platform::read_file(*path).value_or("") : "";
  }

  TempRoot root_;
  commands::CommandTable table_;
};

TEST_F(ConfigCommands, ReadAnswersTheConfigurationOrTheLoadError) {
  auto empty = call("read_shell_config", json::Json::object());
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(
      empty->dump(),
      R"({"version":0,"extensions":[],"home":null,"log_level":"","languages":[],"sources":[]})");
  // The file gives url before rid and no name; the answer puts the keys in record order and fills
  // in the defaults.
  root_.write(kConfigFile, "{\"version\":7,\"sources\":[{\"url\":\"u\",\"rid\":\"r\"}]}");
  auto seven = call("read_shell_config", json::Json::object());
  ASSERT_TRUE(seven) << seven.error();
  EXPECT_EQ(seven->dump(),
            R"({"version":7,"extensions":[],"home":null,"log_level":"info","languages":[],)"
            R"("sources":[{"rid":"r","name":{},"url":"u"}]})");
  root_.write(kConfigFile, "{} trailing");
  auto bad = call("read_shell_config", json::Json::object());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("failed to parse manifest `", 0), 0u) << bad.error();
}

TEST_F(ConfigCommands, WriteSavesAsReceivedAndLogs) {
  auto r = call("write_shell_config", json::Json::parse(R"({"config":{"extensions":["a","b"]}})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  auto saved = load_shell_config(root_.path());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->version, 1u);
  EXPECT_FALSE(saved->home);
  EXPECT_EQ(saved->log_level, "info");
  EXPECT_EQ(saved->extensions, (std::vector<std::string>{"a", "b"}));
  EXPECT_NE(log_text().find("| I | app # shell config written (2 extension(s), home=<none>)"),
            std::string::npos)
      << log_text();

  // Nothing is compared with anything or normalised: an unknown home is kept as given.
  r = call("write_shell_config",
           json::Json::parse(R"({"config":{"home":"zz","log_level":" LOUD"}})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(load_shell_config(root_.path())->home, "zz");
  EXPECT_EQ(load_shell_config(root_.path())->log_level, " LOUD");
  EXPECT_NE(log_text().find("shell config written (0 extension(s), home=zz)"), std::string::npos);
}

TEST_F(ConfigCommands, WriteFailureIsAnsweredAndLogged) {
  root_.write(kConfigFile, "{}");
  // Lasts to the end of the test, but affects writes only, so the log and the old file can still
  // be read.
  platform::WriteFaultInjection fault([](const fs::path&) { return EACCES; });
  auto r = call("write_shell_config", json::Json::parse(R"({"config":{}})"));
  ASSERT_FALSE(r);
  // One text is expected twice, as the answer to the page and inside the log line, so the two
  // cannot drift apart.
  const std::string expected =
      "failed to read `" + config_file_shown(root_) + "`: " + platform::system_error_text(EACCES);
  EXPECT_EQ(r.error(), expected);
  EXPECT_NE(log_text().find("| E | app # write shell config failed: " + expected),
            std::string::npos)
      << log_text();
  EXPECT_EQ(root_.read(kConfigFile), "{}");
}

// Every writer goes through the save: a file that does not load is kept beside it, byte
// for byte, before it is replaced; a file that loads, or none, leaves no copy.
TEST_F(ConfigCommands, WritingOverAFileThatDoesNotLoadKeepsACopyFirst) {
  // Each text fails at a different stage: JSON syntax, text decoding and the check of the record.
  // The bytes 0xff and 0xfe cannot occur in UTF-8 at all.
  const std::string cases[] = {
      "{\"sources\":[{\"rid\":\"mine\",\"url\":\"https://example.test\"}]",  // cut short
      std::string("{\"home\":\"\xff\xfe\"}"),                                    // not UTF-8
      R"({"languages":[{"name":"Deutsch"}]})",                                    // key missing
  };
  for (const auto& text : cases) {
    // Takes over from root_ for the commands, as the files checked below show, so every case
    // starts without copies.
    TempRoot root;
    root.write(kConfigFile, text);
    auto r = call("write_shell_config", json::Json::parse(R"({"config":{"extensions":["a"]}})"));
    ASSERT_TRUE(r) << r.error();
    std::vector<std::string> copies;
    for (const auto& name : names_in(root.path() / "storages")) {
      // The name after the prefix is not fixed by this test; only the prefix has to stay as it is
      // for copies to be found.
      if (name.starts_with("config.json.broken-")) copies.push_back(name);
    }
    ASSERT_EQ(copies.size(), 1u) << text;
    EXPECT_EQ(root.read("storages/" + copies[0]), text);
    EXPECT_EQ(load_shell_config(root.path())->extensions, std::vector<std::string>{"a"});
    // The log is shared by all three cases, so the search includes the path of this root and,
    // below, the name of this copy.
    EXPECT_NE(log_text().find("| W | app # shell config: `" + config_file_shown(root) +
                              "` did not load ("),
              std::string::npos)
        << log_text();
    EXPECT_NE(log_text().find(copies[0] + "` before replacing it"), std::string::npos);

    // The next write replaces a good file: no second copy.
    ASSERT_TRUE(call("write_shell_config", json::Json::parse(R"({"config":{}})")));
    // Two names are config.json and the first copy; a third would mean a good file had been copied
    // too.
    EXPECT_EQ(names_in(root.path() / "storages").size(), 2u);
  }
}

TEST_F(ConfigCommands, NoCopyNoWrite) {
  TempRoot root;
  root.write(kConfigFile, "{ broken");
  // Every write fails, the copy's first: the broken file stays as it was.
  platform::WriteFaultInjection fault([](const fs::path&) { return ENOSPC; });
  auto r = call("write_shell_config", json::Json::parse(R"({"config":{}})"));
  ASSERT_FALSE(r);
  // This wording tells of the copy, not of the save: when the copy fails the write must be given
  // up, or the only text of the broken file would be lost.
  EXPECT_NE(r.error().find("could not be written"), std::string::npos) << r.error();
  EXPECT_EQ(root.read(kConfigFile), "{ broken");
}

TEST(ShellConfig, TextThatIsNotUtf8IsAReadError) {
  TempRoot root;
  // 0xc3 opens a two-byte sequence, but 0x28 is no continuation byte. The error has no line or
  // column, because the text is refused before any parsing.
  root.write(kConfigFile, std::string("{\"log_level\":\"\xc3\x28\"}"));
  auto config = load_shell_config(root.path());
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error(),
            "failed to read `" + config_file_shown(root) + "`: stream did not contain valid UTF-8");
}

TEST_F(ConfigCommands, MalformedConfigArgumentIsAnArgumentError) {
  // The config is an object, so it passes the table's type check and fails only when it is turned
  // into the record. The messages match those for files but carry no position, as the argument was
  // already parsed.
  auto r = call("write_shell_config", json::Json::parse(R"({"config":{"sources":[{"rid":"r"}]}})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "invalid args `config` for command `write_shell_config`: missing field `url`");
  r = call("write_shell_config", json::Json::parse(R"({"config":{"version":-1}})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "invalid args `config` for command `write_shell_config`: invalid value: integer `-1`, "
            "expected u32");
  // A refused argument must stop before any effect: no file is made and no line about the shell
  // config is logged.
  EXPECT_FALSE(fs::exists(root_.path() / kConfigFile));
  EXPECT_EQ(log_text().find("shell config"), std::string::npos);
}

}  // namespace
}  // namespace veldra::config
