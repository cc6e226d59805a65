// Market and local install: packages land in the package cache with an install marker,
// and nothing is left behind when a step fails.
#include "commands/market_install.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "commands/command_table.h"
#include "fixture_server.h"
#include "install/markers.h"
#include "market_support.h"
#include "sample_market.h"
#include "platform/files.h"
#include "support/temp_root.h"

namespace veldra::install {
namespace {

using test_support::FixtureServer;
namespace fs = std::filesystem;

// Looks at what an install leaves on disk: files in the package cache and markers below
// `extensions`.
class MarketInstall : public test_support::SampleMarketSuite {
 protected:
  fs::path cache() const { return package_cache_dir(root_.path()); }
  fs::path marker(const std::string& eid) const {
    return root_.path() / "extensions" / (eid + ".install");
  }
  // Names in the package cache (temporary files included).
  std::vector<std::string> cached() const {
    std::vector<std::string> names;
    // With an error code, a cache directory that does not exist gives an empty list instead of an
    // exception. The sort makes the result independent of directory order.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(cache(), ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Nothing queued: no marker at all, no file in the cache.
  void expect_nothing_queued() const {
    // Any entry below `extensions` counts, not just markers, so this suits only tests in which no
    // install has succeeded yet.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_.path() / "extensions", ec))
      ADD_FAILURE() << "left behind: " << e.path();
    EXPECT_EQ(cached(), std::vector<std::string>{});
  }
  static std::vector<uint8_t> as_bytes(const std::string& s) { return {s.begin(), s.end()}; }

  test_support::TempRoot root_;
  // Declared after root_ because it needs the root's path, and therefore destroyed first: logging
  // is reset while root_ still exists.
  test_support::LogCapture log_{root_.path() / "logs"};
};

// Queues a release, then applies the pending markers by hand, which shows that the marker and the
// cached file are all the second step needs from the first.
TEST_F(MarketInstall, QueuesTheDownloadedReleaseAndItInstallsAtTheNextStart) {
  auto result =
      install_extension(root_.path(), "notes", "1.1.0", "linux-x86_64", market_->base() + "//");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(to_json(*result).dump(),
            R"({"eid":"notes","version":"1.1.0","restart_required":true,"deferred":true,"publisher":"",)"
            R"("warning":"the package for `notes` is unsigned: nothing proves who made it","confirm":null})");
  // Comparing the whole list also proves that no temporary file stays beside the package.
  EXPECT_EQ(cached(), std::vector<std::string>{"notes_1.1.0.linux-x86_64"});
  EXPECT_TRUE(test_support::read_bytes(cache() / "notes_1.1.0.linux-x86_64") ==
              packages_["notes-1.1.opk"]);
  // The marker holds the bare cache file name, built as eid, `_`, version, `.`, target; it
  // contains no path.
  EXPECT_EQ(test_support::read_bytes(marker("notes")), "notes_1.1.0.linux-x86_64");
  const std::string pull =
      market_->base() + "/pull?channel=stable&eid=notes&version=1.1.0&target=linux-x86_64";
  EXPECT_EQ(log_.lines_with("| D | app # download: GET " + pull).size(), 1u);
  EXPECT_EQ(
      log_.lines_with("| I | app # install: `notes` 1.1.0 queued (applies on restart)").size(), 1u);

  // One marker applied. The package's native library must then be unpacked below the extension's
  // directory and the marker gone, so that a later start does not apply it again.
  EXPECT_EQ(apply_pending_markers(root_.path()), 1u);
  EXPECT_TRUE(fs::exists(root_.path() / "extensions" / "notes" / "native" / "linux-x86_64" /
                         "libnotes.so"));
  EXPECT_FALSE(fs::exists(marker("notes")));
}

// A space becomes %20 in the query but stays a space in the file name and the marker. The fixture
// matches targets exactly, so a different encoding, parameter order or slash count would get its
// 404 page and fail the install. Of `/m///` only the path `/m` may remain.
TEST_F(MarketInstall, EncodesThePullUrlAndKeepsTheNameAsGiven) {
  FixtureServer odd;
  const std::string pkg =
      test_support::make_opk({{"meta.json", test_support::manifest_json("my notes", "1 beta")}});
  odd.on("/m/pull?channel=stable&eid=my%20notes&version=1%20beta&target=any",
         FixtureServer::ok(pkg, "application/octet-stream"));
  auto result = install_extension(root_.path(), "my notes", "1 beta", "any", odd.base() + "/m///");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(cached(), std::vector<std::string>{"my notes_1 beta.any"});
  EXPECT_EQ(test_support::read_bytes(marker("my notes")), "my notes_1 beta.any");
}

TEST_F(MarketInstall, RefusesUnsafeNamesBeforeDownloading) {
  FixtureServer odd;
  // The message quotes the value with escapes: the version 1\2, written "1\\2" in C++, appears in
  // the error with two backslashes, as the raw string shows.
  struct Case {
    const char* eid;
    const char* version;
    const char* target;
    const char* error;
  } cases[] = {
      {"a/b", "1", "any", R"(invalid eid: "a/b")"},
      {"..", "1", "any", R"(invalid eid: "..")"},
      {"", "1", "any", R"(invalid eid: "")"},
      {"ok", "1\\2", "any", R"(invalid version: "1\\2")"},
      {"ok", ".", "any", R"(invalid version: ".")"},
      {"ok", "1", "linux/x86_64", R"(invalid target: "linux/x86_64")"},
      {"ok", "1", "..", R"(invalid target: "..")"},
      {"a/b", "..", "x/y", R"(invalid eid: "a/b")"},  // the eid is checked first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto result = install_extension(root_.path(), c.eid, c.version, c.target, odd.base());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
  // The empty request list is what proves the order. The cache check alone could not, since a
  // download that was cleaned up leaves no file either.
  EXPECT_TRUE(odd.targets().empty());
  expect_nothing_queued();
}

TEST_F(MarketInstall, BadDownloadsQueueNothing) {
  FixtureServer odd;
  const std::string base = odd.base();
  // Spells out the URL the installer is expected to build, because one of the errors quotes it in
  // full.
  auto pull = [&](const std::string& eid) {
    return base + "/pull?channel=stable&eid=" + eid + "&version=1.0&target=any";
  };
  odd.on("/pull?channel=stable&eid=empty&version=1.0&target=any", FixtureServer::ok(""));
  odd.on("/pull?channel=stable&eid=html&version=1.0&target=any",
         FixtureServer::status(404, "<html>no such release</html>"));
  // A sound package, but for another extension than the one requested.
  odd.on("/pull?channel=stable&eid=other&version=1.0&target=any",
         FixtureServer::ok(
             test_support::make_opk({{"meta.json", test_support::manifest_json("notes", "1.0")}})));
  // The manifest exists but sits one directory down, where it does not count.
  odd.on("/pull?channel=stable&eid=deep&version=1.0&target=any",
         FixtureServer::ok(
             test_support::make_opk({{"deep/meta.json", test_support::manifest_json("deep", "1.0")}})));
  // Here the manifest's eid is both malformed and different from the requested one. The expected
  // error is the one about the invalid eid, so that check has to come before the comparison.
  odd.on("/pull?channel=stable&eid=evil&version=1.0&target=any",
         FixtureServer::ok(
             test_support::make_opk({{"meta.json", test_support::manifest_json("../evil", "1.0")}})));
  // Start and end are matched separately because the name of a temporary file has a part the test
  // cannot predict: for `deep`, the start stops at `.opk-dl-` and the end picks up at the message.
  struct Case {
    std::string eid;
    std::string error_start;
    std::string error_end;
  } cases[] = {
      {"empty", "downloaded 0 bytes from " + pull("empty"), ""},
      {"html", "market answered 404: <html>no such release</html>", ""},
      {"other", "package mismatch: requested `other`, got `notes`", ""},
      {"deep", (cache() / ".opk-dl-").string(), ": missing top-level meta.json"},
      {"evil", R"(invalid eid in meta.json: "../evil")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.eid);
    auto result = install_extension(root_.path(), c.eid, "1.0", "any", base);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with(c.error_start)) << result.error();
    EXPECT_TRUE(result.error().ends_with(c.error_end)) << result.error();
    // The temporary copy is never named: it means nothing to the user.
    EXPECT_EQ(result.error().find(".opk-local-"), std::string::npos) << result.error();
    // Checked inside the loop, so that a leftover is reported under the case that caused it.
    expect_nothing_queued();
  }
}

// Unlike a different eid, a different version does not stop the install. The requested 1.0 names
// the result and the cache file although the manifest says 2.0, and a single warning records the
// difference.
TEST_F(MarketInstall, AnotherVersionThanRequestedIsOnlyLogged) {
  FixtureServer odd;
  odd.on("/pull?channel=stable&eid=notes&version=1.0&target=any",
         FixtureServer::ok(
             test_support::make_opk({{"meta.json", test_support::manifest_json("notes", "2.0")}})));
  auto result = install_extension(root_.path(), "notes", "1.0", "any", odd.base());
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->version, "1.0");
  EXPECT_EQ(cached(), std::vector<std::string>{"notes_1.0.any"});
  EXPECT_EQ(log_.lines_with("| W | app # install: `notes` requested 1.0, package says 2.0").size(),
            1u);
}

TEST_F(MarketInstall, WriteFailuresLeaveNoTemporaryFile) {
  const fs::path target = cache() / "notes_1.0.0.any";
  // A fault function returns an errno for the path that shall fail and 0 for the others. ENOSPC
  // hits the temporary file, found by its prefix; EIO hits only the final name, when the temporary
  // file may already be there and has to be removed.
  struct Case {
    std::string name;
    platform::WriteFault fault;
    std::string error_start;
  } cases[] = {
      {"temp write",
       [](const fs::path& p) { return p.filename().string().starts_with(".opk-dl-") ? ENOSPC : 0; },
       "write temp: "},
      {"persist", [&](const fs::path& p) { return p == target ? EIO : 0; },
       "persist " + target.string() + ": "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so that one case's fault is gone before the next case sets its
    // own.
    platform::WriteFaultInjection fault(c.fault);
    auto result = install_extension(root_.path(), "notes", "1.0.0", "any", market_->base());
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with(c.error_start)) << result.error();
    expect_nothing_queued();
  }
}

// No request names a local package, so eid and version come from its manifest, and `local.opk`
// stands where a download has its target: `clock` and 2.0 give `clock_2.0.local.opk`.
TEST_F(MarketInstall, LocalPackageIsQueuedUnderItsOwnName) {
  auto result = install_local_opk(root_.path(), as_bytes(packages_["clock.opk"]));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(to_json(*result).dump(),
            R"({"eid":"clock","version":"2.0","restart_required":true,"deferred":true,"publisher":"",)"
            R"("warning":"the package for `clock` is unsigned: nothing proves who made it","confirm":null})");
  EXPECT_EQ(cached(), std::vector<std::string>{"clock_2.0.local.opk"});
  EXPECT_TRUE(test_support::read_bytes(cache() / "clock_2.0.local.opk") == packages_["clock.opk"]);
  EXPECT_EQ(test_support::read_bytes(marker("clock")), "clock_2.0.local.opk");
  EXPECT_EQ(
      log_.lines_with("| I | app # install: local `clock` 2.0 queued (applies on restart)").size(),
      1u);
}

TEST_F(MarketInstall, BadLocalPackagesQueueNothing) {
  // The cases cover the archive itself, the place of meta.json, its encoding, its fields and their
  // characters. A version such as 1/0 has to be refused because it becomes part of a file name:
  // `x_1/0.local.opk` would point into a directory `x_1`.
  struct Case {
    std::string name;
    std::string bytes;
    std::string error_start;
    std::string error_end;
  } cases[] = {
      {"empty", "", "empty .opk file", ""},
      {"not a zip", "plain text", "read zip the package: ", ""},
      {"version with slash", test_support::make_opk({{"meta.json", test_support::manifest_json("x", "1/0")}}),
       R"(invalid version in meta.json: "1/0")", ""},
      {"no eid", test_support::make_opk({{"meta.json", R"({"version":"1"})"}}),
       "parse meta.json: missing field `eid`", ""},
      {"nested meta", test_support::make_opk({{"x/meta.json", test_support::manifest_json("x", "1")}}),
       "the package: missing top-level meta.json", ""},
      {"meta not UTF-8", test_support::make_opk({{"meta.json", "{\"eid\":\"\xff\"}"}}),
       "read meta.json from the package: stream did not contain valid UTF-8", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = install_local_opk(root_.path(), as_bytes(c.bytes));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with(c.error_start)) << result.error();
    EXPECT_TRUE(result.error().ends_with(c.error_end)) << result.error();
    // The temporary copy is never named: it means nothing to the user.
    EXPECT_EQ(result.error().find(".opk-local-"), std::string::npos) << result.error();
    expect_nothing_queued();
  }
}

TEST_F(MarketInstall, UnusablePackageCacheIsReported) {
  // A plain file in the way makes creating the directory fail whatever rights the test runs with,
  // which removed permissions would not do for root.
  root_.write("caches", "a file where the cache directory belongs");
  auto local = install_local_opk(root_.path(), as_bytes(packages_["clock.opk"]));
  ASSERT_FALSE(local.has_value());
  EXPECT_TRUE(local.error().starts_with("mkdir " + cache().string() + ": ")) << local.error();
  auto market = install_extension(root_.path(), "clock", "2.0", "any", market_->base());
  ASSERT_FALSE(market.has_value());
  // Both kinds of install must report the same failure in the same words, including the system's
  // own text after the colon, which the prefix check above leaves open.
  EXPECT_EQ(market.error(), local.error());
}

TEST_F(MarketInstall, CommandsLogTheirOutcome) {
  commands::CommandTable table;
  install_market_install_commands(table);
  commands::Context ctx;

  auto ok = table.call(
      "install_extension",
      {{"eid", "notes"}, {"version", "1.0.0"}, {"target", "any"}, {"url", market_->base()}}, ctx);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ((*ok)["restart_required"], true);
  // The command writes a line of its own, without the colon that follows `install` in the
  // installer's line. That difference keeps the count at one although both describe the same
  // install.
  EXPECT_EQ(log_.lines_with("| I | app # install `notes` 1.0.0 queued (applies on restart)").size(),
            1u);

  // A refused install has to show up twice: as the command's error and as a line at level E that
  // repeats the reason.
  auto bad = table.call(
      "install_extension",
      {{"eid", "notes"}, {"version", "1.0.0"}, {"target", "a/b"}, {"url", market_->base()}}, ctx);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(log_.lines_with(R"(| E | app # install `notes` failed: invalid target: "a/b")").size(),
            1u);

  commands::Json bytes = commands::Json::array();
  // Read as unsigned char, because a plain char can be negative from 0x80 on and would then be no
  // valid byte in the JSON array.
  for (unsigned char c : packages_["clock.opk"]) bytes.push_back(c);
  auto local = table.call("install_local_opk", {{"bytes", bytes}}, ctx);
  ASSERT_TRUE(local.has_value()) << local.error();
  EXPECT_EQ(
      log_.lines_with("| I | app # install local `clock` 2.0 queued (applies on restart)").size(),
      1u);

  auto empty = table.call("install_local_opk", {{"bytes", commands::Json::array()}}, ctx);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "empty .opk file");
  EXPECT_EQ(log_.lines_with("| E | app # local .opk install failed: empty .opk file").size(), 1u);

  // A byte out of range is refused before anything is written.
  auto before = cached();
  // 256 is one above the largest byte; cut to eight bits it would turn into 0 and slip through
  // unnoticed.
  auto out_of_range = table.call("install_local_opk", {{"bytes", {80, 75, 256}}}, ctx);
  ASSERT_FALSE(out_of_range.has_value());
  EXPECT_EQ(cached(), before);
}

}  // namespace
}  // namespace veldra::install
