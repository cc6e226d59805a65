// Crash recovery: every state an interrupted install can leave behind, built directly, and
// installs killed at random moments.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "install/markers.h"
#include "install_fixture.h"
#include "platform/paths.h"
#include "registry/manifest.h"
#include "registry/registry.h"

namespace veldra::install {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Tree = std::vector<std::pair<std::string, std::string>>;

class RecoveryTest : public testing::InstallTest {
 protected:
  // An extension-like directory under the root; eid empty writes no meta.json.
  void make_dir(const std::string& name, const std::string& eid, const std::string& version) {
    fs::create_directories(ext_root() / name / "ui");
    root.write(fs::path("extensions") / name / "ui" / "index.js", "// " + version);
    if (!eid.empty())
      root.write(fs::path("extensions") / name / "meta.json", testing::meta_json(eid, version));
  }
  // name -> version in its meta.json ("-" when it has none).
  std::map<std::string, std::string> state() const {
    std::map<std::string, std::string> out;
    for (const auto& name : root_names()) {
      auto text = platform::read_file(ext_root() / name / "meta.json");
      auto meta = text ? registry::parse_opk_meta(*text) : std::unexpected(std::string());
      out[name] = meta ? meta->version : "-";
    }
    return out;
  }
};

struct Dir {
  std::string name, eid, version;
};

struct RecoveryCase {
  std::string label;
  std::vector<Dir> before;
  std::map<std::string, std::string> after;
  std::vector<std::string> log_lines;  // expected warn lines, after "install.recover: "
};

TEST_F(RecoveryTest, EveryCrashPointIsMended) {
  const std::vector<RecoveryCase> cases = {
      {"extraction of a first install cut short",
       {{".staging-1700000000-0", "", "2"}},
       {},
       {"removed interrupted staging directory <root>/.staging-1700000000-0"}},
      {"extraction cut short beside the installed version",
       {{"x", "x", "1"}, {".staging-1700000000-3", "x", "2"}},
       {{"x", "1"}},
       {"removed interrupted staging directory <root>/.staging-1700000000-3"}},
      {"killed between the backup and the swap",
       {{"x.bak-1700000000", "x", "1"}, {".staging-1700000000-0", "x", "2"}},
       {{"x", "1"}},
       {"removed interrupted staging directory <root>/.staging-1700000000-0",
        "`x` restored from interrupted install <root>/x.bak-1700000000 \u2192 <root>/x"}},
      {"killed before the backup was removed",
       {{"x", "x", "2"}, {"x.bak-1700000000", "x", "1"}},
       {{"x", "2"}},
       {"`x` removed leftover backup <root>/x.bak-1700000000"}},
      {"several backups and no extension: the newest comes back",
       {{"x.bak-99", "x", "1"},
        {"x.bak-100", "x", "2"},
        {"x.bak-0100000000000000000000", "x", "3"}},
       {{"x", "3"}},
       {"`x` restored from interrupted install <root>/x.bak-0100000000000000000000 \u2192 <root>/x",
        "`x` removed leftover backup <root>/x.bak-100",
        "`x` removed leftover backup <root>/x.bak-99"}},
      {"look-alikes stay installed",
       {{"y.bak-1", "y.bak-1", "1"},
        {"z.bak-12", "other", "1"},
        {"q.bak-", "q", "1"},
        {"w.bak-7", "", "1"},
        {"v.bak-7x", "v", "1"},
        {".staging-abc", ".staging-abc", "1"},
        {".staging-1-2-3", "s", "1"},
        {".staging-1-", "s", "1"},
        {".staging--1", "s", "1"},
        {".staging-12", "s", "1"}},
       {{"y.bak-1", "1"},
        {"z.bak-12", "1"},
        {"q.bak-", "1"},
        {"w.bak-7", "-"},
        {"v.bak-7x", "1"},
        {".staging-abc", "1"},
        {".staging-1-2-3", "1"},
        {".staging-1-", "1"},
        {".staging--1", "1"},
        {".staging-12", "1"}},
       {}},
  };
  for (const auto& c : cases) {
    fs::remove_all(ext_root());
    fs::create_directories(ext_root());
    for (const auto& d : c.before) make_dir(d.name, d.eid, d.version);
    // Discovery must skip exactly what recovery mends.
    std::set<std::string> leftovers;
    for (const auto& d : c.before)
      if (registry::is_install_leftover(ext_root() / d.name)) leftovers.insert(d.name);
    const size_t log_mark = log_text().size();

    const size_t found = recover_interrupted_installs(root.path());

    EXPECT_EQ(state(), c.after) << c.label;
    EXPECT_EQ(found, leftovers.size()) << c.label;
    EXPECT_EQ(found, c.log_lines.size()) << c.label;
    const std::string text = log_text().substr(log_mark);
    for (std::string line : c.log_lines) {
      for (size_t at; (at = line.find("<root>")) != std::string::npos;)
        line.replace(at, 6, platform::display(ext_root()));
      EXPECT_THAT(text, HasSubstr("| W | app # install.recover: " + line + "\n")) << c.label;
    }
    // Every line recovery writes is such a warning.
    std::stringstream ss(text);
    for (std::string l; std::getline(ss, l);)
      EXPECT_THAT(l, HasSubstr("| W | app # install.recover: ")) << c.label;
  }
}

TEST_F(RecoveryTest, UnremovableLeftoversAreReportedAndKeptOutOfDiscovery) {
  make_dir(".staging-5-5", "x", "2");
  make_dir("x", "x", "2");
  make_dir("x.bak-5", "x", "1");
  FsFaultInjection fault([](FsOp op, const fs::path&) { return op == FsOp::remove ? EBUSY : 0; });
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

TEST_F(RecoveryTest, ApplyPendingRecoversBeforeApplyingMarkers) {
  // A crash left the old version as a backup; its queued reinstall is still pending.
  make_dir("x.bak-5", "x", "1");
  make_dir(".staging-5-0", "x", "2");
  fs::create_directories(package_cache_dir(root.path()));
  fs::rename(make_package("x2.opk", "x", "2"), package_cache_dir(root.path()) / "x2.opk");
  ASSERT_TRUE(queue_install(root.path(), "x", "x2.opk"));
  EXPECT_EQ(apply_pending(root.path()), 1u);
  EXPECT_EQ(state(), (std::map<std::string, std::string>{{"x", "2"}}));
  const std::string text = log_text();
  EXPECT_LT(text.find("install.recover: `x` restored"), text.find("startup: installed `x` 2"));
  // The swap backed up the restored version and then removed it.
  EXPECT_THAT(text, HasSubstr("install.swap: `x` backing up"));
}

// A package big enough that an install takes a while, so kills land in every phase.
std::vector<testing::OpkEntry> big_files(const std::string& version, int count) {
  std::vector<testing::OpkEntry> files;
  std::mt19937 rng(static_cast<unsigned>(std::hash<std::string>{}(version)));
  for (int f = 0; f < count; ++f) {
    std::string data;
    data.reserve(40000);
    while (data.size() < 32768) data += fmt::format("{} {} {:x}\n", version, f, rng());
    const std::string dir = "d" + std::to_string(f % 7) + "/";
    files.push_back({dir + version + "-only-" + std::to_string(f), data, f % 5 == 0});
    files.push_back({dir + "shared-" + std::to_string(f), data});
  }
  return files;
}

pid_t install_in_child(const fs::path& data_root, const fs::path& package) {
  pid_t child = ::fork();
  if (child == 0) {
    auto r = install_package(data_root, package);
    ::_exit(r ? 0 : 1);
  }
  return child;
}

TEST_F(RecoveryTest, KilledInstallsLeaveTheOldOrTheNewVersionWhole) {
  const fs::path v1 = make_package("v1.opk", "big", "1", big_files("1", 150));
  const fs::path v2 = make_package("v2.opk", "big", "2", big_files("2", 150));
  ASSERT_TRUE(install_package(root.path(), v1));
  const Tree tree1 = testing::tree_of(ext_root() / "big");
  ASSERT_TRUE(install_package(root.path(), v2));
  const Tree tree2 = testing::tree_of(ext_root() / "big");
  ASSERT_NE(tree1, tree2);

  // How long a whole install takes in a child, to spread the kills over it.
  auto start = std::chrono::steady_clock::now();
  pid_t calibrate = install_in_child(root.path(), v1);
  int status = 0;
  ::waitpid(calibrate, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto whole = std::chrono::steady_clock::now() - start;
  std::string current = "1";

  std::mt19937 rng(20261214);
  std::uniform_int_distribution<long long> delay(
      0, std::chrono::duration_cast<std::chrono::microseconds>(whole).count() * 11 / 10);
  std::map<std::string, int> outcomes;
  constexpr int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    const std::string next = current == "1" ? "2" : "1";
    pid_t child = install_in_child(root.path(), next == "1" ? v1 : v2);
    std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);

    recover_interrupted_installs(root.path());

    ASSERT_EQ(root_names(), std::vector<std::string>{"big"}) << "round " << round;
    const Tree now = testing::tree_of(ext_root() / "big");
    ASSERT_TRUE(now == tree1 || now == tree2) << "round " << round << ": a mixed or partial tree";
    const std::string found = now == tree1 ? "1" : "2";
    outcomes[found == current ? "old" : "new"] += 1;
    current = found;
  }
  // Which phase each kill hit is left to chance; the counts only explain the run.
  std::cout << "whole install: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(whole).count()
            << " ms; kill rounds: old version kept " << outcomes["old"] << ", new version in place "
            << outcomes["new"] << "\n";
}

}  // namespace
}  // namespace veldra::install
