// Crash recovery: every state an interrupted install can leave behind, built directly, and
// installs killed at random moments.
#include <fmt/format.h>
#include <gmock/gmock.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "install/markers.h"
#include "json/json.h"
#include "install_fixture.h"
#include "platform/paths.h"
#include "registry/manifest.h"
#include "registry/registry.h"

namespace veldra::install {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Tree = std::vector<std::pair<std::string, std::string>>;

// Lays out leftover directories by hand, runs recovery and reads back both the resulting
// directories and the log. The log grows through a whole test, so checks on a single recovery look
// only at the text added since a noted position.
class RecoveryTest : public test_support::InstallTest {
 protected:
  // An extension-like directory under the root; eid empty writes no meta.json. `marked`
  // puts the installer's marker in it, as the installer does with its own directories.
  void make_dir(const std::string& name, const std::string& eid, const std::string& version,
                bool marked = false) {
    // Creating the nested ui folder also creates the directory itself and the extension root if
    // they are absent.
    fs::create_directories(ext_root() / name / "ui");
    root.write(fs::path("extensions") / name / "ui" / "index.js", "// " + version);
    if (!eid.empty())
      root.write(fs::path("extensions") / name / "meta.json", test_support::meta_json(eid, version));
    if (marked) ASSERT_TRUE(mark_installer_owned(ext_root() / name, "test"));
  }
  // name -> version in its meta.json ("-" when it has none), "+marked" while it holds the
  // installer's marker.
  std::map<std::string, std::string> state() const {
    std::map<std::string, std::string> out;
    for (const auto& name : root_names()) {
      auto text = platform::read_file(ext_root() / name / "meta.json");
      // A missing meta.json and one that does not parse both end up as "-", so the map does not
      // tell them apart.
      auto meta = text ? json::read_record<registry::OpkMeta>(*text)
                       : std::unexpected(std::string());
      out[name] = (meta ? meta->version : "-") +
                  (is_installer_owned(ext_root() / name) ? "+marked" : "");
    }
    return out;
  }
  // Runs one recovery and returns only what it logged. An empty string therefore means that this
  // run had nothing to say, whatever earlier runs wrote.
  std::string recover_and_log() {
    const size_t mark = log_text().size();
    recover_interrupted_installs(root.path());
    return log_text().substr(mark);
  }
};

// The arguments of one make_dir call. The directory name and the eid inside meta.json are separate
// because recovery cases need them to differ: x.bak-99 holds eid x.
struct Dir {
  std::string name, eid, version;
  bool marked = false;
};

// One starting layout and what recovery must make of it. `after` is compared with state(), where a
// surviving marker adds "+marked"; since no expected value has that suffix, each case also demands
// that the markers are gone.
struct RecoveryCase {
  std::string label;
  std::vector<Dir> before;
  std::map<std::string, std::string> after;
  size_t found;                        // marked leftovers
  std::vector<std::string> log_lines;  // expected warn lines, after "install.recover: "
};

TEST_F(RecoveryTest, EveryCrashPointIsMendedAndOnlyMarkedDirectoriesGo) {
  // Backup stamps are ranked by numeric value: of 99, 100 and the long one with a leading zero,
  // the long one is restored and the others are removed, newest first. Text order would have
  // picked 99. A restored backup counts towards `found` as well, hence 3 there, while a marked
  // directory under its final name counts 0 and merely loses its marker. In the look-alike case
  // v.bak-7x and .staging-1-2-3 are marked but do not fit the name forms, so they stay and lose
  // their markers too.
  const std::vector<RecoveryCase> cases = {
      {"extraction of a first install cut short",
       {{".staging-1700000000-0", "", "2", true}},
       {},
       1,
       {"removed interrupted staging directory <root>/.staging-1700000000-0"}},
      {"extraction cut short beside the installed version",
       {{"x", "x", "1"}, {".staging-1700000000-3", "x", "2", true}},
       {{"x", "1"}},
       1,
       {"removed interrupted staging directory <root>/.staging-1700000000-3"}},
      {"killed between the backup and the swap",
       {{"x.bak-1700000000", "x", "1", true}, {".staging-1700000000-0", "x", "2", true}},
       {{"x", "1"}},
       2,
       {"removed interrupted staging directory <root>/.staging-1700000000-0",
        "`x` restored from interrupted install <root>/x.bak-1700000000 \u2192 <root>/x"}},
      {"killed before the backup was removed",
       {{"x", "x", "2"}, {"x.bak-1700000000", "x", "1", true}},
       {{"x", "2"}},
       1,
       {"`x` removed leftover backup <root>/x.bak-1700000000"}},
      {"killed between the swap and the marker's removal",
       {{"x", "x", "2", true}},
       {{"x", "2"}},
       0,
       {}},
      {"several backups and no extension: the newest comes back",
       {{"x.bak-99", "x", "1", true},
        {"x.bak-100", "x", "2", true},
        {"x.bak-0100000000000000000000", "x", "3", true}},
       {{"x", "3"}},
       3,
       {"`x` restored from interrupted install <root>/x.bak-0100000000000000000000 \u2192 <root>/x",
        "`x` removed leftover backup <root>/x.bak-100",
        "`x` removed leftover backup <root>/x.bak-99"}},
      {"a person's own copies are never deleted",
       {{"x", "x", "2"}, {"x.bak-2024", "x", "1"}, {".staging-5-5", "s", "1"}},
       {{"x", "2"}, {"x.bak-2024", "1"}, {".staging-5-5", "1"}},
       0,
       {"<root>/.staging-5-5 looks like a staging directory but the installer did not make it; "
        "left in place",
        "<root>/x.bak-2024 looks like a backup but the installer did not make it; left in place"}},
      {"an unmarked copy comes back only when the extension is missing",
       {{"x.bak-2024", "x", "1"}, {"y.bak-7", "other", "1"}},
       {{"x", "1"}, {"y.bak-7", "1"}},
       0,
       {"`x` missing; <root>/x.bak-2024 renamed back \u2192 <root>/x",
        "<root>/y.bak-7 looks like a backup but the installer did not make it; left in place"}},
      {"look-alikes stay installed",
       {{"y.bak-1", "y.bak-1", "1"},
        {"q.bak-", "q", "1"},
        {"v.bak-7x", "v", "1", true},
        {".staging-abc", ".staging-abc", "1"},
        {".staging-1-2-3", "s", "1", true},
        {".staging-12", "s", "1"}},
       {{"y.bak-1", "1"},
        {"q.bak-", "1"},
        {"v.bak-7x", "1"},
        {".staging-abc", "1"},
        {".staging-1-2-3", "1"},
        {".staging-12", "1"}},
       0,
       {"<root>/y.bak-1 looks like a backup but the installer did not make it; left in place"}},
  };
  for (const auto& c : cases) {
    // The cases reuse names such as x, so directories left from the previous case would show up in
    // this one's state().
    fs::remove_all(ext_root());
    fs::remove_all(root.path() / "caches");
    fs::create_directories(ext_root());
    for (const auto& d : c.before) make_dir(d.name, d.eid, d.version, d.marked);
    const size_t log_mark = log_text().size();

    const size_t found = recover_interrupted_installs(root.path());

    EXPECT_EQ(state(), c.after) << c.label;
    EXPECT_EQ(found, c.found) << c.label;
    const std::string text = log_text().substr(log_mark);
    // Taken by copy because the placeholder is replaced in place below.
    for (std::string line : c.log_lines) {
      // Replaces each "<root>" in turn, 6 being the placeholder's length. The second search has to
      // see the result of the first replacement, as a restore line names two paths.
      for (size_t at; (at = line.find("<root>")) != std::string::npos;)
        line.replace(at, 6, platform::display(ext_root()));
      // The fixed prefix and the closing newline pin both ends of the line, so extra text after
      // the expected message would not match.
      EXPECT_THAT(text, HasSubstr("| W | app # install.recover: " + line + "\n")) << c.label;
    }
    // Every line recovery writes is such a warning, and there are no others.
    std::stringstream ss(text);
    size_t lines = 0;
    for (std::string l; std::getline(ss, l); ++lines)
      EXPECT_THAT(l, HasSubstr("| W | app # install.recover: ")) << c.label;
    // The substring checks above only prove that the expected lines are present; the equal count
    // is what rules out additional ones.
    EXPECT_EQ(lines, c.log_lines.size()) << c.label << "\n" << text;
  }
}

// For a directory in one of the installer's name forms, being empty is enough for removal even
// without a marker. The unmarked copies in the other tests hold files and are kept.
TEST_F(RecoveryTest, EmptyUnmarkedLeftoversAreTheInstallersAndGo) {
  // The installer died between making a staging directory and marking it, or at the very
  // end of removing a backup (its marker goes last).
  fs::create_directories(ext_root() / ".staging-9-1");
  fs::create_directories(ext_root() / "x.bak-9");
  // With x installed, the empty backup is a plain leftover and not a candidate for restoring.
  make_dir("x", "x", "1");
  const std::string text = recover_and_log();
  EXPECT_THAT(text, HasSubstr("install.recover: removed empty staging directory "));
  EXPECT_THAT(text, HasSubstr("install.recover: removed empty backup directory "));
  EXPECT_EQ(root_names(), std::vector<std::string>{"x"});
}

// Recovery remembers which unmarked leftovers it has reported, and that memory outlasts a single
// call. The copy stays on disk throughout; only the warning is held back.
TEST_F(RecoveryTest, AnUnmarkedLeftoverIsReportedOncePerAppearance) {
  make_dir("x", "x", "2");
  make_dir("x.bak-2024", "x", "1");
  EXPECT_THAT(recover_and_log(), HasSubstr("x.bak-2024 looks like a backup"));
  EXPECT_EQ(recover_and_log(), "");
  EXPECT_EQ(recover_and_log(), "");
  // Gone and back: a new copy, reported again.
  fs::rename(ext_root() / "x.bak-2024", root.path() / "aside");
  // This run sees the directory absent, which is what makes its return count as a new appearance.
  // Moving it out and back between two runs would give recovery nothing to notice.
  EXPECT_EQ(recover_and_log(), "");
  fs::rename(root.path() / "aside", ext_root() / "x.bak-2024");
  EXPECT_THAT(recover_and_log(), HasSubstr("x.bak-2024 looks like a backup"));
  EXPECT_EQ(state(), (std::map<std::string, std::string>{{"x", "2"}, {"x.bak-2024", "1"}}));
}

// The directories cannot be deleted here, so the other line of defence is checked: the registry
// must still recognise them as leftovers and not as extensions.
TEST_F(RecoveryTest, UnremovableLeftoversAreReportedAndKeptOutOfDiscovery) {
  make_dir(".staging-5-5", "x", "2", true);
  make_dir("x", "x", "2");
  make_dir("x.bak-5", "x", "1", true);
  // The callback returns an error number to make an operation fail and 0 to let it through. The
  // injection lasts as long as this object, here to the end of the test.
  FsFaultInjection fault([](FsOp op, const fs::path&) { return op == FsOp::remove ? EBUSY : 0; });
  // Both marked leftovers are counted although neither could be removed.
  EXPECT_EQ(recover_interrupted_installs(root.path()), 2u);
  const std::string text = log_text();
  EXPECT_THAT(text, HasSubstr("| W | app # install.recover: rmdir " +
                              platform::display(ext_root() / ".staging-5-5") +
                              " failed: Device or resource busy (os error 16)\n"));
  EXPECT_THAT(text, HasSubstr("| W | app # install.recover: rmdir " +
                              platform::display(ext_root() / "x.bak-5") +
                              " failed: Device or resource busy (os error 16)\n"));
  EXPECT_TRUE(registry::is_install_leftover(ext_root() / ".staging-5-5"));
  EXPECT_TRUE(registry::is_install_leftover(ext_root() / "x.bak-5"));
}

// If the marker were applied first, the install would find no x, and the old backup would be dealt
// with only afterwards. Recovery first brings version 1 back, so the queued version 2 then
// replaces it like an ordinary update.
TEST_F(RecoveryTest, ApplyPendingRecoversBeforeApplyingMarkers) {
  // A crash left the old version as a backup; its queued reinstall is still pending.
  make_dir("x.bak-5", "x", "1", true);
  make_dir(".staging-5-0", "x", "2", true);
  fs::create_directories(package_cache_dir(root.path()));
  // The package must sit in the cache directory because the queue refers to it by bare file name.
  fs::rename(make_package("x2.opk", "x", "2"), package_cache_dir(root.path()) / "x2.opk");
  ASSERT_TRUE(queue_install(root.path(), "x", "x2.opk"));
  // The result counts the queued install alone; the two recovered leftovers are not part of it.
  EXPECT_EQ(apply_pending(root.path()), 1u);
  EXPECT_EQ(state(), (std::map<std::string, std::string>{{"x", "2"}}));
  const std::string text = log_text();
  // Both messages go to the same log, so the smaller position proves that the restore happened
  // earlier.
  EXPECT_LT(text.find("install.recover: `x` restored"), text.find("startup: installed `x` 2"));
  // The swap backed up the restored version and then removed it.
  EXPECT_THAT(text, HasSubstr("install.swap: `x` backing up"));
}

// Each failing install is followed by a look at state(), where a marker left on x would read
// "1+marked".
TEST_F(RecoveryTest, FailedInstallsLeaveNoMarkerBehind) {
  const fs::path v1 = make_package("v1.opk", "x", "1", {{"a.txt", "one"}});
  const fs::path v2 = make_package("v2.opk", "x", "2", {{"b.txt", "two"}});
  ASSERT_TRUE(install_package(root.path(), v1));
  EXPECT_EQ(state(), (std::map<std::string, std::string>{{"x", "1"}}));
  {
    // The swap fails: the backup goes back and loses its marker.
    FsFaultInjection fault([](FsOp op, const fs::path& p) {
      // Only a path whose own name starts with .staging- fails to rename. Moving x to its backup
      // still works, so the failure falls exactly between the two steps of the swap.
      return op == FsOp::rename && p.filename().string().starts_with(".staging-") ? EXDEV : 0;
    });
    EXPECT_FALSE(install_package(root.path(), v2));
  }
  EXPECT_EQ(state(), (std::map<std::string, std::string>{{"x", "1"}}));
  {
    // Marking the installed tree fails: nothing moved, nothing marked.
    FsFaultInjection fault([](FsOp op, const fs::path& p) {
      // Matches a marker written directly inside a directory called x. The staging directory's
      // marker has a different parent, so extraction still succeeds and the install gets as far as
      // the backup step.
      return op == FsOp::mark && p.parent_path().filename() == "x" ? EROFS : 0;
    });
    auto r = install_package(root.path(), v2);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), HasSubstr("backup "));
  }
  EXPECT_EQ(state(), (std::map<std::string, std::string>{{"x", "1"}}));
  // With both faults gone the same package installs, so neither failure left anything behind that
  // blocks a retry.
  ASSERT_TRUE(install_package(root.path(), v2));
  EXPECT_EQ(state(), (std::map<std::string, std::string>{{"x", "2"}}));
}

#ifndef _WIN32
// Killing an install at random moments needs fork(); Windows has none to offer a test.

// A package big enough that an install takes a while, so kills land in every phase.
std::vector<test_support::OpkEntry> big_files(const std::string& version, int count) {
  // Each index gives two files: one whose name occurs in this version only and one whose name both
  // versions share but whose content differs. A tree mixed from two versions therefore never
  // equals either whole tree. With f = 10 in version 1 the first is d3/1-only-10, since 10 % 7 =
  // 3, and it is stored uncompressed, since 10 % 5 = 0. A count of 150 makes 300 files of at least
  // 32768 bytes each.
  std::vector<test_support::OpkEntry> files;
  // Seeding from the version makes the content depend on its arguments, so repeated calls in one
  // run build the same files.
  std::mt19937 rng(static_cast<unsigned>(std::hash<std::string>{}(version)));
  for (int f = 0; f < count; ++f) {
    std::string data;
    // Leaves room for the last line, which may carry the text past 32768 bytes.
    data.reserve(40000);
    while (data.size() < 32768) data += fmt::format("{} {} {:x}\n", version, f, rng());
    const std::string dir = "d" + std::to_string(f % 7) + "/";
    files.push_back({dir + version + "-only-" + std::to_string(f), data, f % 5 == 0});
    files.push_back({dir + "shared-" + std::to_string(f), data});
  }
  return files;
}

// Starts an install in a forked copy of the test process and returns the child's id, which the
// caller has to wait for. The child leaves through _exit with 0 for success, so it does not go on
// running the test or the exit handlers it inherited from the parent.
pid_t install_in_child(const fs::path& data_root, const fs::path& package) {
  pid_t child = ::fork();
  if (child == 0) {
    auto r = install_package(data_root, package);
    ::_exit(r ? 0 : 1);
  }
  return child;
}

// Installs alternate between two versions and are killed after a random delay. After each recovery
// the extension must equal one of the two reference trees exactly, and the unmarked look-alikes
// must be untouched.
TEST_F(RecoveryTest, KilledInstallsLeaveTheOldOrTheNewVersionWhole) {
  // A person's own copies beside the extension, in the installer's name forms.
  make_dir("big.bak-2024", "big", "0");
  make_dir(".staging-1-1", "big", "0");
  const Tree own_backup = test_support::tree_of(ext_root() / "big.bak-2024");
  const Tree own_staging = test_support::tree_of(ext_root() / ".staging-1-1");
  const std::vector<std::string> expected_names = {".staging-1-1", "big", "big.bak-2024"};
  const fs::path v1 = make_package("v1.opk", "big", "1", big_files("1", 150));
  const fs::path v2 = make_package("v2.opk", "big", "2", big_files("2", 150));
  ASSERT_TRUE(install_package(root.path(), v1));
  const Tree tree1 = test_support::tree_of(ext_root() / "big");
  ASSERT_TRUE(install_package(root.path(), v2));
  const Tree tree2 = test_support::tree_of(ext_root() / "big");
  // If the two trees were equal, the rounds below could not tell the old version from the new one.
  ASSERT_NE(tree1, tree2);

  // How long a whole install takes in a child, to spread the kills over it.
  auto start = std::chrono::steady_clock::now();
  // Version 2 is installed at this point, so the timed run replaces an existing version, as the
  // kill rounds do. It also leaves version 1 in place, which is where `current` starts.
  pid_t calibrate = install_in_child(root.path(), v1);
  int status = 0;
  ::waitpid(calibrate, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto whole = std::chrono::steady_clock::now() - start;
  std::string current = "1";

  std::mt19937 rng(20261214);
  // The delay runs up to 110% of the measured time: if an install took 200 ms, kills fall between
  // 0 and 220 ms. The tail lets some installs finish, so both outcomes can occur.
  std::uniform_int_distribution<long long> delay(
      0, std::chrono::duration_cast<std::chrono::microseconds>(whole).count() * 11 / 10);
  std::map<std::string, int> outcomes;
  constexpr int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    // The version not in place is the one tried, so the tree found afterwards shows whether the
    // swap took effect.
    const std::string next = current == "1" ? "2" : "1";
    pid_t child = install_in_child(root.path(), next == "1" ? v1 : v2);
    // If the child finishes during the sleep, its id stays reserved until waitpid collects it, so
    // the kill cannot reach another process.
    std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);

    // Runs in the parent after the child has been collected, so nothing is writing to the tree any
    // more.
    recover_interrupted_installs(root.path());

    // These are assertions and not expectations because the next round builds on the state this
    // one leaves.
    ASSERT_EQ(root_names(), expected_names) << "round " << round;
    ASSERT_EQ(test_support::tree_of(ext_root() / "big.bak-2024"), own_backup) << "round " << round;
    ASSERT_EQ(test_support::tree_of(ext_root() / ".staging-1-1"), own_staging) << "round " << round;
    // The tree compared below would hold a leftover marker too.
    const Tree now = test_support::tree_of(ext_root() / "big");
    ASSERT_TRUE(now == tree1 || now == tree2) << "round " << round << ": a mixed or partial tree";
    const std::string found = now == tree1 ? "1" : "2";
    // Say `current` is "1": a kill before the swap leaves tree1, counted as "old", and the next
    // round tries version 2 again. Once tree2 is found it counts as "new" and the direction turns
    // round.
    outcomes[found == current ? "old" : "new"] += 1;
    current = found;
  }
  // Which phase each kill hit is left to chance; the counts only explain the run.
  std::cout << "whole install: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(whole).count()
            << " ms; kill rounds: old version kept " << outcomes["old"] << ", new version in place "
            << outcomes["new"] << "\n";
}

#endif

}  // namespace
}  // namespace veldra::install
