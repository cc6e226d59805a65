/*
 * Exercises entry name checking, archive extraction, installation and tree removal against real
 * files under the fixture's root. A typical test builds a package with write_opk or make_package,
 * makes one call, then compares the returned Result, the tree left on disk and the log text.
 * Errors that a disk will not give on demand come from fault injection objects, whose callbacks
 * return an errno for a chosen operation and path, or 0 to let it through. They act while in
 * scope, so any install that a test needs as its starting point must run before the fault is
 * created.
 */
#include "install/installer.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <fstream>

#include "install_fixture.h"
#include "platform/paths.h"
#include "registry/manifest.h"
#include "platform/result.h"

namespace veldra::install {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using test_support::InstallTest;
using ::testing::Not;
using test_support::OpkEntry;
using ::testing::StartsWith;
using test_support::tree_of;
using Tree = std::vector<std::pair<std::string, std::string>>;

// Backslashes count as separators, and "." segments, doubled slashes and a trailing slash vanish,
// so "a//b/" gives "a/b". A name that reduces to nothing is accepted as an empty path, which
// extraction needs for a "./" entry. Two dots matter as a whole segment, not as the start of one:
// "a/..b/c" passes unchanged.
TEST(EntryNames, SafeNamesBecomeRelativePaths) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.txt", "a.txt"},
      {"dir/b.txt", "dir/b.txt"},
      {"./a/./b.txt", "a/b.txt"},
      {"a\\b\\c.txt", "a/b/c.txt"},
      {"a//b/", "a/b"},
      {"./", ""},
      {".", ""},
      {"", ""},
      {"a/..b/c", "a/..b/c"},
      {"cafe\xCC\x81", "caf\xC3\xA9"},  // composed (NFC)
      {"ab:c", "ab:c"},  // a colon after the second character is no drive prefix
      {"1:/z", "1:/z"},
  };
  for (const auto& [name, want] : cases) {
    auto got = entry_relative_path(name);
    // The ASSERT ends the test here because a failed result has no path for the next line to read.
    ASSERT_TRUE(got) << name << ": " << got.error();
    EXPECT_EQ(*got, want) << name;
  }
}

// The refusal does not depend on where a name would end up: "a/.." resolves to the destination
// itself and is still refused. "./C:x" shows that a drive prefix is also found behind a leading
// "." segment, and "C:x.txt" that it needs no slash after the colon.
TEST(EntryNames, UnsafeNamesAreRefusedInEitherSpelling) {
  const std::vector<std::string> cases = {
      "../evil.txt",  "..\\evil.txt", "a/../../b", "a\\..\\b",         "..",
      "a/..",         "/abs.txt",     "\\abs.txt", "//server/share/x", "\\\\server\\share\\x",
      "\\\\?\\C:\\x", "\\\\.\\COM1",  "C:/x.txt",  "c:\\x.txt",        "C:x.txt",
      "z:",           "./C:x",        ".\\d:/y",
      // Windows drops a trailing dot or blank; control characters forge names in logs.
      "a/c..",        "dir./x",       "x ",        "a\tb",             "line\nfeed",
      "c1\xC2\x85",
  };
  for (const auto& name : cases) {
    auto got = entry_relative_path(name);
    ASSERT_FALSE(got) << name << " accepted as " << *got;
    // The name is quoted the same way as in the code under test, so the loop checks the message's
    // shape without spelling out the escapes for the tab, line feed and control character.
    EXPECT_EQ(got.error(), "unsafe zip entry path rejected: " + registry::quoted(name));
  }
  // Written out by hand instead of through quoted(), so that the escaping itself is checked: the
  // quote inside the name must come out with a backslash before it.
  EXPECT_EQ(entry_relative_path("a\"b/../..").error(),
            R"(unsafe zip entry path rejected: "a\"b/../..")");
}

// Adds nothing to the fixture; it gives the extraction tests a suite name of their own.
class ExtractTest : public InstallTest {};

TEST_F(ExtractTest, WritesFilesAndDirectoriesAsRegularEntries) {
  const fs::path outside = root.path() / "outside.txt";
  // The entries mix the spellings that extraction has to normalise: a "." segment, a backslash
  // separator, two directory entries and one entry marked as a link. The "./" entry names the
  // destination itself and must add nothing to it.
  test_support::write_opk(pkg("p.opk"), {{"meta.json", "{}"},
                                    {"empty/", ""},
                                    {"./a/./b.txt", "bee", true},
                                    {"./", ""},
                                    {"win\\style.txt", "w"},
                                    {"link", outside.string(), false, true}});
  const fs::path dest = root.path() / "out";
  auto r = extract_opk(pkg("p.opk"), dest);
  ASSERT_TRUE(r) << r.error();
  // tree_of lists files and not empty folders, so this folder needs a check of its own.
  EXPECT_TRUE(fs::is_directory(dest / "empty"));
  // Tree is a vector, so the comparison covers order as well as names and contents; expected
  // entries have to be listed in sorted order.
  EXPECT_EQ(tree_of(dest), (Tree{{"a/b.txt", "bee"},
                                 {"link", outside.string()},
                                 {"meta.json", "{}"},
                                 {"win/style.txt", "w"}}));
  // The link entry is a file holding the link text, never a link.
  EXPECT_FALSE(fs::is_symlink(dest / "link"));
  // The link's target was never created, so its appearance would mean that something was written
  // through the link.
  EXPECT_FALSE(fs::exists(outside));
  // Directory entries count as entries but not as files, hence 6 and 4. The byte total is 2 for
  // "{}", 3 for "bee", 1 for "w" and the length of the link text, which is stored as that file's
  // content.
  EXPECT_THAT(log_text(),
              HasSubstr(" | D | app # opkzip.extract: " + platform::display(pkg("p.opk")) +
                        " \u2192 " + platform::display(dest) + " (6 entries, 4 files, " +
                        std::to_string(2 + 3 + 1 + outside.string().size()) + " bytes)\n"));
}

#ifndef _WIN32
// Extracted files and folders get what the user's umask allows of 0666 / 0777, whatever
// the archive claims (an entry marked as a link carries mode 0777 in its attributes).
// Windows has no creation mask: a new file's rights come from its folder.
TEST_F(ExtractTest, FilesAndFoldersFollowTheUmask) {
  // One file at the top, one in a folder that has no entry of its own, one explicit folder and one
  // link entry, so that both ways of creating a folder are measured.
  test_support::write_opk(pkg("p.opk"), {{"meta.json", "{}"},
                                    {"empty/", ""},
                                    {"lib/tool.so", "elf"},
                                    {"link", "target", false, true}});
  // The umask can be read only by setting it, so the 022 here is a throwaway value that the loop
  // replaces at once. The mask belongs to the whole process and has to be put back after the loop.
  const mode_t saved = ::umask(022);
  for (mode_t mask : {mode_t{077}, mode_t{022}, mode_t{002}, mode_t{0}}) {
    ::umask(mask);
    // Each mask gets a fresh destination, so every mode comes from creation and not from an
    // earlier round. The mask prints in decimal: 077 gives "out-63".
    const fs::path dest = root.path() / ("out-" + std::to_string(mask));
    auto r = extract_opk(pkg("p.opk"), dest);
    ASSERT_TRUE(r) << r.error();
    for (const char* file : {"meta.json", "lib/tool.so", "link"}) {
      struct stat st {};
      // lstat does not follow links, so an entry created as a symbolic link would fail the regular
      // file check below.
      ASSERT_EQ(::lstat((dest / file).c_str(), &st), 0) << file;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << file;
      // Masking with 07777 keeps the setuid, setgid and sticky bits in the comparison along with
      // the permissions. A umask of 077 must give 0600 and 022 must give 0644; no execute bit
      // appears, even for "tool.so" or the link entry.
      EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask) << file << " umask " << mask;
    }
    for (const char* dir : {"empty", "lib"}) {
      struct stat st {};
      ASSERT_EQ(::stat((dest / dir).c_str(), &st), 0) << dir;
      // Folders start from 0777, so a umask of 077 gives 0700 and 022 gives 0755.
      EXPECT_EQ(st.st_mode & 07777, 0777u & ~mask) << dir << " umask " << mask;
    }
  }
  ::umask(saved);
}
#endif

// Two prefixes tell the failures apart: "open" when the file cannot be opened, and "read zip" when
// it opens but its content is no usable archive.
TEST_F(ExtractTest, RefusesArchivesItCannotReadWithThePrefixedMessages) {
  const fs::path dest = root.path() / "out";
  // Not a file at all.
  auto r = extract_opk(pkg("missing.opk"), dest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "open " + platform::display(pkg("missing.opk")) +
                           ": No such file or directory (os error 2)");
  // Not a ZIP archive, and a truncated one.
  root.write("text.opk", "this is not an archive at all, just some words");
  // A ZIP file keeps its central directory at the end, so the first half of this package has lost
  // the index that a reader starts from.
  test_support::write_opk(pkg("whole.opk"), {{"meta.json", std::string(5000, 'x')}});
  std::string whole = platform::read_file(pkg("whole.opk")).value();
  root.write("cut.opk", whole.substr(0, whole.size() / 2));
  for (const char* name : {"text.opk", "cut.opk"}) {
    r = extract_opk(pkg(name), dest);
    ASSERT_FALSE(r) << name;
    EXPECT_THAT(r.error(), StartsWith("read zip " + platform::display(pkg(name)) + ": ")) << name;
  }
  // All three failures have to come before the destination folder is created.
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(ExtractTest, CrcMismatchFailsTheWrite) {
  // The content has to lie uncompressed in the package for the byte search below to find it; the
  // ASSERT_NE stops the test if it does not.
  test_support::write_opk(pkg("p.opk"), {{"data.bin", "GOOD-CONTENT-OF-THE-ENTRY", true}});
  std::string bytes = platform::read_file(pkg("p.opk")).value();
  const size_t at = bytes.find("GOOD");
  ASSERT_NE(at, std::string::npos);
  // Changing one byte in place keeps every size and offset valid, so the archive still opens and
  // the checksum is what fails.
  bytes[at] = 'B';
  root.write("p.opk", bytes);
  const fs::path dest = root.path() / "out";
  auto r = extract_opk(pkg("p.opk"), dest);
  ASSERT_FALSE(r);
  // The archive opened without trouble, so the error names the output file with the "write" prefix
  // and not the package with "read zip".
  EXPECT_THAT(r.error(), StartsWith("write " + platform::display(dest / "data.bin") + ": "));
  EXPECT_THAT(r.error(), HasSubstr("CRC"));
}

TEST_F(ExtractTest, DirectoryInTheWayOfAFileAndFileInTheWayOfADirectory) {
  const fs::path dest = root.path() / "out";
  // Once the trailing slash is dropped, "x/" and "x" are the same relative path, one a folder and
  // the other a file.
  test_support::write_opk(pkg("a.opk"), {{"x/", ""}, {"x", "file over dir"}});
  auto r = extract_opk(pkg("a.opk"), dest);
  ASSERT_FALSE(r);
  // Refused when the archive is opened, before anything is written.
  EXPECT_THAT(r.error(), HasSubstr("name the same file"));
  EXPECT_FALSE(fs::exists(dest));
  // Here the names differ, but "y/z.txt" needs "y" as a folder while another entry makes it a
  // file.
  test_support::write_opk(pkg("b.opk"), {{"y", "file"}, {"y/z.txt", "under a file"}});
  r = extract_opk(pkg("b.opk"), dest);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("is a file and a folder at once"));
  // The destination still does not exist, which shows that the conflict is found by comparing
  // entry names and not by running into the disk.
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(InstallTest, FreshInstallEnablesTheExtension) {
  auto package = make_package("p.opk", "com.ex.notes", "1.2.0",
                              {{"ui/index.js", "export default {}"}, {"native/", ""}});
  // The steps visible from outside are extraction into a staging directory, reading the eid and
  // version, the swap into place and the change to the configuration. The log checks below follow
  // that order.
  auto r = install_package(root.path(), package);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->eid, "com.ex.notes");
  EXPECT_EQ(r->version, "1.2.0");
  // The listing holds just the extension, so no staging directory may stay behind in the
  // extensions root.
  EXPECT_EQ(root_names(), std::vector<std::string>{"com.ex.notes"});
  EXPECT_EQ(tree_of(ext_root() / "com.ex.notes"),
            (Tree{{"meta.json", test_support::meta_json("com.ex.notes", "1.2.0")},
                  {"ui/index.js", "export default {}"}}));
  EXPECT_EQ(configured_extensions(), std::vector<std::string>{"com.ex.notes"});
  const std::string text = log_text();
  // The text stops after ".staging-" because the rest of the name changes from one install to the
  // next.
  EXPECT_THAT(text, HasSubstr("| D | app # install: extracting " + platform::display(package) +
                              " \u2192 " + platform::display(ext_root() / ".staging-")));
  EXPECT_THAT(text,
              HasSubstr("| D | app # install: opk parsed eid=`com.ex.notes` version=`1.2.0`\n"));
  EXPECT_THAT(text, HasSubstr("| D | app # install.swap: `com.ex.notes` swapped in \u2192 " +
                              platform::display(ext_root() / "com.ex.notes") + "\n"));
  EXPECT_THAT(text,
              HasSubstr("| I | app # enabled `com.ex.notes` in config (active on next launch)\n"));
  // With no earlier version in place there is nothing to move aside, so the backup step must not
  // be logged.
  EXPECT_THAT(text, Not(HasSubstr("backing up")));
}

TEST_F(InstallTest, ReplacingAnInstalledVersionReplacesTheDirectoryWhole) {
  // "old.txt" exists in the first version alone. If the second install merged into the directory
  // instead of replacing it, that file would still be listed below.
  ASSERT_TRUE(install_package(
      root.path(),
      make_package("v1.opk", "x", "1.0.0", {{"old.txt", "only in v1"}, {"same.txt", "1"}})));
  auto r = install_package(root.path(), make_package("v2.opk", "x", "2.0.0", {{"same.txt", "2"}}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(tree_of(ext_root() / "x"),
            (Tree{{"meta.json", test_support::meta_json("x", "2.0.0")}, {"same.txt", "2"}}));
  // The backup directory named in the log has to be gone once the swap has succeeded.
  EXPECT_EQ(root_names(), std::vector<std::string>{"x"});
  EXPECT_THAT(log_text(), HasSubstr("| D | app # install.swap: `x` backing up " +
                                    platform::display(ext_root() / "x") + " \u2192 " +
                                    platform::display(ext_root() / "x.bak-")));
}

TEST_F(InstallTest, EidAlreadyConfiguredWritesNoConfiguration) {
  config::ShellConfig cfg;
  // The eid stands between two others, so a rewrite that moved it to the end would change the
  // file's text.
  cfg.extensions = {"a", "x", "b"};
  ASSERT_TRUE(config::save_shell_config(root.path(), cfg));
  const std::string before = root.read("storages/config.json");
  // Any write of the configuration would now fail loudly in the log.
  platform::WriteFaultInjection no_writes(
      [](const fs::path& p) { return p.filename() == "config.json" ? EIO : 0; });
  ASSERT_TRUE(install_package(root.path(), make_package("p.opk", "x", "1.0.0")));
  EXPECT_EQ(root.read("storages/config.json"), before);
  // The info line about enabling belongs to an actual change of the configuration, so it must be
  // missing here.
  EXPECT_THAT(log_text(), Not(HasSubstr("enabled")));
  EXPECT_THAT(log_text(), Not(HasSubstr("| W |")));
}

TEST_F(InstallTest, ConfigurationFailuresAreWarningsAndTheInstallStands) {
  // "extensions" is a number where a list is expected, so loading the configuration fails before
  // any write is tried.
  root.write("storages/config.json", "{\"extensions\": 5}");
  auto r = install_package(root.path(), make_package("p.opk", "x", "1.0.0"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(fs::exists(ext_root() / "x" / "meta.json"));
  // The expected reason comes from loading the same broken file again, which keeps the parser's
  // wording out of this test.
  EXPECT_THAT(log_text(), HasSubstr("| W | app # install: read config to enable `x` failed: " +
                                    config::load_shell_config(root.path()).error() + "\n"));

  // The broken file has to go first, otherwise the second install would fail at reading again and
  // never reach the write that the injected ENOSPC is meant to hit.
  fs::remove(root.path() / "storages/config.json");
  platform::WriteFaultInjection full(
      [](const fs::path& p) { return p.filename() == "config.json" ? ENOSPC : 0; });
  r = install_package(root.path(), make_package("q.opk", "y", "1.0.0"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_THAT(log_text(), HasSubstr("| W | app # install: enable `y` in config failed: "));
  EXPECT_THAT(log_text(), HasSubstr("No space left on device (os error 28)\n"));
}

// Every refused package leaves no staging directory, the installed version as it was and
// the configuration untouched.
TEST_F(InstallTest, BadPackagesFailCleanly) {
  ASSERT_TRUE(install_package(root.path(), make_package("good.opk", "x", "1.0.0", {{"f", "v1"}})));
  // These two snapshots are compared after every case, so a case that changed anything is caught
  // at once and named by its label.
  const Tree installed = tree_of(ext_root() / "x");
  const std::string config_before = root.read("storages/config.json");
  // The version "9" differs from the installed "1.0.0", so a refused package that got through
  // after all would change meta.json and show up in the tree comparison.
  auto meta = [](const std::string& eid) {
    return OpkEntry{"meta.json", test_support::meta_json(eid, "9")};
  };
  struct Case {
    std::string label;
    std::vector<OpkEntry> entries;  // empty: the package file holds `raw`
    std::string raw;
    std::string error_prefix;
  };
  // Many cases carry the eid of the installed extension, so that a late refusal would put an
  // existing directory at risk and not just an unused name.
  const std::vector<Case> cases = {
      {"parent",
       {meta("x"), {"../evil.txt", "e"}},
       "",
       "unsafe zip entry path rejected: \"../evil.txt\""},
      {"root", {meta("x"), {"/abs.txt", "e"}}, "", "unsafe zip entry path rejected: \"/abs.txt\""},
      {"drive", {meta("x"), {"C:/x.txt", "e"}}, "", "unsafe zip entry path rejected: \"C:/x.txt\""},
      // Checked in the archive, before a staging directory exists.
      {"no meta", {{"other.txt", "o"}}, "", "missing top-level meta.json"},
      {"nested meta only",
       {{"sub/meta.json", test_support::meta_json("x", "9")}},
       "",
       "missing top-level meta.json"},
      {"bad eid", {meta("..")}, "", "invalid eid in meta.json: \"..\""},
      {"slash eid", {meta("a/b")}, "", "invalid eid in meta.json: \"a/b\""},
      {"bad json", {{"meta.json", "{\"eid\": \"x\""}}, "", "parse meta.json: "},
      {"not utf-8",
       {{"meta.json", "{\"eid\": \"x\xff\", \"version\": \"1\"}"}},
       "",
       "stream did not contain valid UTF-8"},
      {"not zip", {}, "PK\x03\x04 but nothing more", "read zip "},
  };
  // Numbers the package files, so that each case reads its own file and not one left by the case
  // before.
  int n = 0;
  for (const auto& c : cases) {
    const fs::path package = pkg("bad" + std::to_string(n++) + ".opk");
    if (c.entries.empty())
      root.write(package.filename(), c.raw);
    else
      test_support::write_opk(package, c.entries);
    auto r = install_package(root.path(), package);
    ASSERT_FALSE(r) << c.label;
    // The text is looked for anywhere in the error, so despite its name `error_prefix` need not
    // stand at the start.
    EXPECT_THAT(r.error(), HasSubstr(c.error_prefix)) << c.label;
    // Besides a leftover staging directory, this would show "../evil.txt" written from inside
    // staging, since one level up from there is the extensions root.
    EXPECT_EQ(root_names(), std::vector<std::string>{"x"}) << c.label;
    EXPECT_EQ(tree_of(ext_root() / "x"), installed) << c.label;
    EXPECT_EQ(root.read("storages/config.json"), config_before) << c.label;
    EXPECT_FALSE(fs::exists(root.path() / "evil.txt")) << c.label;
  }
}

TEST_F(InstallTest, PackageEidDecidesTheTarget) {
  // The package's file name and the eid in its meta.json differ on purpose; the eid alone may
  // choose the directory.
  auto r = install_package(root.path(), make_package("queued-as-a.opk", "b", "1.0.0"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->eid, "b");
  EXPECT_EQ(root_names(), std::vector<std::string>{"b"});
}

TEST_F(InstallTest, StagingNamesCountUpAcrossInstalls) {
  // Returns what follows ".staging-" up to the end of the line, starting the search at `from`. For
  // a name ending in "1700000000-4" the two lambdas below read 1700000000 as the seconds and 4 as
  // the counter.
  auto staging_of = [&](const std::string& text, size_t from) {
    // The log spells paths with the system's separator.
    const std::string key = std::string(1, static_cast<char>(fs::path::preferred_separator)) + ".staging-";
    size_t at = text.find(key, from);
    EXPECT_NE(at, std::string::npos);
    size_t end = text.find('\n', at);
    return text.substr(at + key.size(), end - at - key.size());
  };
  ASSERT_TRUE(install_package(root.path(), make_package("a.opk", "a", "1")));
  // The log grows at its end, so a search from this length skips the first install's lines and
  // finds the second's staging name.
  const size_t mark = log_text().size();
  ASSERT_TRUE(install_package(root.path(), make_package("b.opk", "b", "1")));
  const std::string text = log_text();
  const std::string first = staging_of(text, 0), second = staging_of(text, mark);
  const auto counter = [](const std::string& s) { return std::stoull(s.substr(s.rfind('-') + 1)); };
  // Compares the two counters with each other and not with a fixed number, since earlier installs
  // in the same process may already have advanced the count.
  EXPECT_EQ(counter(second), counter(first) + 1);
  const auto seconds = [](const std::string& s) { return std::stoll(s.substr(0, s.find('-'))); };
  // The leading number is the wall clock time in seconds; the tolerance of 5 covers the time
  // between the install and this check.
  EXPECT_NEAR(seconds(first), static_cast<long long>(::time(nullptr)), 5);
}

// The swap's own failures, made by the file-system seam.
TEST_F(InstallTest, BackupRenameFailureKeepsTheOldVersion) {
  ASSERT_TRUE(install_package(root.path(), make_package("v1.opk", "x", "1", {{"f", "v1"}})));
  const Tree v1 = tree_of(ext_root() / "x");
  const fs::path target = ext_root() / "x";
  // The callback is given the path being renamed, not its new name. Matching the installed
  // directory therefore fails the move to the backup, the first step of the swap.
  FsFaultInjection fault(
      [&](FsOp op, const fs::path& p) { return op == FsOp::rename && p == target ? EBUSY : 0; });
  auto r = install_package(root.path(), make_package("v2.opk", "x", "2", {{"f", "v2"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "backup " + platform::display(target) + ": Device or resource busy (os error 16)");
  // The old version was never moved, so it must be intact, and the new version's staging directory
  // must be gone as well.
  EXPECT_EQ(tree_of(target), v1);
  EXPECT_EQ(root_names(), std::vector<std::string>{"x"});
}

TEST_F(InstallTest, SwapFailureRollsTheBackupBack) {
  ASSERT_TRUE(install_package(root.path(), make_package("v1.opk", "x", "1", {{"f", "v1"}})));
  const Tree v1 = tree_of(ext_root() / "x");
  // The backup rename goes through because its source is "x"; the rename of the staging directory
  // then fails. The restore starts from "x.bak-", which the callback also lets through, so the old
  // version returns.
  FsFaultInjection fault([](FsOp op, const fs::path& p) {
    return op == FsOp::rename && p.filename().string().starts_with(".staging-") ? EXDEV : 0;
  });
  auto r = install_package(root.path(), make_package("v2.opk", "x", "2", {{"f", "v2"}}));
  ASSERT_FALSE(r);
  // The returned error gives the cause without paths; the target is named in the log line checked
  // below.
  EXPECT_EQ(r.error(), "install swap failed: Invalid cross-device link (os error 18)");
  EXPECT_EQ(tree_of(ext_root() / "x"), v1);
  EXPECT_EQ(root_names(), std::vector<std::string>{"x"});
  EXPECT_THAT(log_text(),
              HasSubstr("| E | app # install.swap: `x` rename \u2192 " +
                        platform::display(ext_root() / "x") +
                        " failed: Invalid cross-device link (os error 18); rolling back\n"));
}

TEST_F(InstallTest, FailedRestoreIsLoggedAndTheFirstErrorReturned) {
  ASSERT_TRUE(install_package(root.path(), make_package("v1.opk", "x", "1")));
  // Three faults in one install: the swap fails with EXDEV, moving the backup back fails with EIO,
  // and dropping the staging directory fails with EACCES. The different codes show which failure
  // ends up in which message.
  FsFaultInjection fault([](FsOp op, const fs::path& p) {
    const std::string n = p.filename().string();
    if (op == FsOp::rename && n.starts_with(".staging-")) return EXDEV;
    if (op == FsOp::rename && n.starts_with("x.bak-")) return EIO;
    if (op == FsOp::remove && n.starts_with(".staging-")) return EACCES;
    return 0;
  });
  auto r = install_package(root.path(), make_package("v2.opk", "x", "2"));
  ASSERT_FALSE(r);
  // The caller gets the swap's own error. The two rollback failures are logged as warnings and
  // must not replace it.
  EXPECT_EQ(r.error(), "install swap failed: Invalid cross-device link (os error 18)");
  const std::string text = log_text();
  EXPECT_THAT(text, HasSubstr("| W | app # install.swap_rollback_drop_staging: rmdir " +
                              platform::display(ext_root() / ".staging-")));
  EXPECT_THAT(text, HasSubstr("failed: Permission denied (os error 13)\n"));
  EXPECT_THAT(text, HasSubstr("| W | app # install.swap_rollback_restore_backup: rename " +
                              platform::display(ext_root() / "x.bak-")));
  EXPECT_THAT(text, HasSubstr(" \u2192 " + platform::display(ext_root() / "x") +
                              " failed: Input/output error (os error 5)\n"));
}

TEST_F(InstallTest, RemovalHelpersIgnoreMissingPathsAndLogFailures) {
  // A path that is already gone counts as removed, so neither helper may log a warning.
  remove_file_logged("t.file", root.path() / "nope");
  remove_dir_logged("t.dir", root.path() / "nope");
  EXPECT_THAT(log_text(), Not(HasSubstr("| W |")));

  root.write("f.txt", "x");
  root.write("d/sub/g.txt", "y");
  {
    // Fails every operation with EROFS. The inner block ends the fault, so the removals further
    // down run for real.
    FsFaultInjection fault([](FsOp, const fs::path&) { return EROFS; });
    remove_file_logged("t.file", root.path() / "f.txt");
    remove_dir_logged("t.dir", root.path() / "d");
  }
  // The first argument becomes the tag of the log line, and the word after it tells the helpers
  // apart: "rm" for a file, "rmdir" for a directory.
  EXPECT_THAT(log_text(),
              HasSubstr("| W | app # t.file: rm " + platform::display(root.path() / "f.txt") +
                        " failed: Read-only file system (os error 30)\n"));
  EXPECT_THAT(log_text(),
              HasSubstr("| W | app # t.dir: rmdir " + platform::display(root.path() / "d") +
                        " failed: Read-only file system (os error 30)\n"));
  // A file given as a directory is a failure too.
  remove_dir_logged("t.dir", root.path() / "f.txt");
  EXPECT_THAT(log_text(), HasSubstr("t.dir: rmdir " + platform::display(root.path() / "f.txt") +
                                    " failed: Not a directory (os error 20)\n"));
  remove_file_logged("t.file", root.path() / "f.txt");
  remove_dir_logged("t.dir", root.path() / "d");
  EXPECT_FALSE(fs::exists(root.path() / "f.txt"));
  EXPECT_FALSE(fs::exists(root.path() / "d"));
}

// A failure inside a tree is reported with the call that failed and its path: an entry
// that may not be unlinked is not a directory to be emptied.
#ifdef _WIN32
constexpr const char* kRemoveCall = "DeleteFileW";
#else
// This name is part of the expected error text, which differs by platform.
constexpr const char* kRemoveCall = "unlinkat";
#endif
TEST_F(InstallTest, TreeRemovalNamesTheCallThatFailed) {
  // Describes one run over the same small tree: which entry refuses to go, with which errno, and
  // what remove_tree must report.
  struct Case {
    const char* name;
    std::string failing;  // the entry whose removal fails
    int err;
    std::string error;  // "": the tree goes
  };
  const fs::path tree = root.path() / "tree";
  const Case cases[] = {
      {"file not permitted", "sub/f.txt", EPERM,
       fmt::format("{} {}: Operation not permitted (os error 1)", kRemoveCall,
                   platform::display(tree / "sub" / "f.txt"))},
      {"file busy", "g.txt", EBUSY,
       fmt::format("{} {}: Device or resource busy (os error 16)", kRemoveCall,
                   platform::display(tree / "g.txt"))},
#ifdef _WIN32
      // Windows knows a directory from its listing and removes it with RemoveDirectoryW.
      {"directory", "sub", EPERM,
       "RemoveDirectoryW " + platform::display(tree / "sub") + ": Operation not permitted (os error 1)"},
#else
      // Linux answers EPERM for unlink of a directory: the directory is emptied instead.
      {"directory", "sub", EPERM, ""},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tree is rebuilt for each case because the one before has removed it.
    root.write("tree/sub/f.txt", "f");
    root.write("tree/g.txt", "g");
    // Declared outside the block so that the result outlives the fault; the later checks and the
    // second removal then run without it.
    Result<> removed;
    {
      // FsOp::remove_entry stands for removing one entry inside a tree, unlike FsOp::remove, which
      // other tests use to fail the removal of a whole directory or file.
      FsFaultInjection fault([&](FsOp op, const fs::path& p) {
        return op == FsOp::remove_entry && p == tree / c.failing ? c.err : 0;
      });
      removed = remove_tree(tree);
    }
    if (c.error.empty()) {
      EXPECT_TRUE(removed) << removed.error();
      EXPECT_FALSE(fs::exists(tree));
      continue;
    }
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), c.error);
    // The entry that refused must still exist; nothing is claimed about its neighbours, which may
    // have been removed before the failure.
    EXPECT_TRUE(fs::exists(tree / c.failing));
    // With the fault gone the same tree can be removed, so a failed attempt leaves nothing that
    // blocks a later one.
    remove_dir_logged("t.tree", tree);
    EXPECT_FALSE(fs::exists(tree));
  }
  // The tree's own rmdir keeps the short form, the caller names the path.
  root.write("tree/x", "x");
  FsFaultInjection fault([&](FsOp op, const fs::path& p) {
    return op == FsOp::remove_entry && p == tree / "x" ? EACCES : 0;
  });
  remove_dir_logged("t.tree", tree);
  // The warning holds two paths: the tree the caller asked to remove, then the call and entry that
  // stopped it.
  EXPECT_THAT(log_text(), HasSubstr("| W | app # t.tree: rmdir " + platform::display(tree) +
                                    " failed: " + kRemoveCall + " " + platform::display(tree / "x") +
                                    ": Permission denied (os error 13)\n"));
}

TEST_F(InstallTest, TreeRemovalNeverFollowsLinks) {
  root.write("keep/precious.txt", "p");
  root.write("tree/a/b.txt", "b");
  std::error_code ec;
  // One link lies inside a tree being removed; a second one, made below, is itself the path handed
  // to the helper. Both point at a folder with a file that must survive.
  fs::create_directory_symlink(root.path() / "keep", root.path() / "tree/a/link", ec);
#ifdef _WIN32
  // Symbolic links need a privilege on Windows and Wine makes none: RemoveTree's own suite
  // checks the Windows removal against the links Wine shows.
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
#endif
  ASSERT_FALSE(ec) << ec.message();
  fs::create_directory_symlink(root.path() / "keep", root.path() / "top-link");
  remove_dir_logged("t", root.path() / "tree");
  remove_dir_logged("t", root.path() / "top-link");
  EXPECT_FALSE(fs::exists(root.path() / "tree"));
  // symlink_status looks at the link itself. A plain exists() follows it, and would report a link
  // left dangling as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root.path() / "top-link")));
  EXPECT_EQ(root.read("keep/precious.txt"), "p");
}

}  // namespace
}  // namespace veldra::install
