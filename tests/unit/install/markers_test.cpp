/*
 * Checks how installs and uninstalls are queued as marker files in the extensions root and applied
 * later. An install marker is named after the eid and holds the file name of a package in the
 * cache; an uninstall marker is an empty file. Applying goes through the markers, uninstalls
 * first, and returns how many it handled, failed ones included. Tests queue work through the
 * public calls or write markers by hand, apply them, then check the directories, the remaining
 * markers, the cache and the log.
 */
#include "commands/module_commands.h"
#include "install/markers.h"

#include <gmock/gmock.h>

#include "commands/command_table.h"
#include "install_fixture.h"
#include "platform/paths.h"
#include "registry/manifest.h"

namespace veldra::install {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Adds the package cache to the install fixture, so that a test can set up a queued install in one
// call.
class MarkersTest : public test_support::InstallTest {
 protected:
  fs::path cache() const { return package_cache_dir(root.path()); }
  // Stores a package in the cache and queues it as a market install would.
  void queue(const std::string& eid, const std::string& file, const std::string& pkg_eid,
             const std::string& version, std::vector<test_support::OpkEntry> files = {}) {
    // The rename below needs the cache directory to exist already.
    fs::create_directories(cache());
    // Moving the package leaves the cached file as the sole copy, so its later absence shows that
    // it was really deleted.
    fs::rename(make_package(file, pkg_eid, version, std::move(files)), cache() / file);
    auto q = queue_install(root.path(), eid, file);
    // An ASSERT in a helper ends the helper and not the calling test, which carries on and fails
    // at its own checks.
    ASSERT_TRUE(q) << q.error();
  }
  std::string disp(const fs::path& p) const { return platform::display(p); }
};

TEST_F(MarkersTest, NoExtensionsRootMeansNothingToDo) {
  // Having nothing to apply must also leave no trace: no log line, and no extensions root created
  // on the way.
  EXPECT_EQ(apply_pending(root.path()), 0u);
  EXPECT_EQ(log_text(), "");
  EXPECT_FALSE(fs::exists(ext_root()));
}

TEST_F(MarkersTest, QueuedInstallIsAppliedOnceAndCleanedUp) {
  queue("com.ex", "com.ex-1.0.0.opk", "com.ex", "1.0.0", {{"f.txt", "v1"}});
  EXPECT_EQ(root.read("extensions/com.ex.install"), "com.ex-1.0.0.opk");
  // One marker was handled. Its package is installed, and both the marker and the cached file are
  // then removed, which is why a second pass finds nothing.
  EXPECT_EQ(apply_pending_markers(root.path()), 1u);
  EXPECT_EQ(root.read("extensions/com.ex/f.txt"), "v1");
  EXPECT_EQ(root_names(), std::vector<std::string>{"com.ex"});
  EXPECT_FALSE(fs::exists(cache() / "com.ex-1.0.0.opk"));
  EXPECT_THAT(log_text(), HasSubstr("| I | app # startup: installed `com.ex` 1.0.0\n"));
  EXPECT_EQ(configured_extensions(), std::vector<std::string>{"com.ex"});
  // Applied exactly once.
  EXPECT_EQ(apply_pending_markers(root.path()), 0u);
}

TEST_F(MarkersTest, MarkerTextIsTrimmedAndThePackageEidDecides) {
  queue("queued.as", "p.opk", "real.eid", "2.0.0");
  // Replaces the queued marker with the same name wrapped in blanks, a tab, a line feed and a
  // no-break space. The lookup in the cache succeeds only if all of them are trimmed.
  root.write("extensions/queued.as.install", " \t p.opk\n\u00a0");
  EXPECT_EQ(apply_pending_markers(root.path()), 1u);
  EXPECT_TRUE(fs::exists(ext_root() / "real.eid" / "meta.json"));
  EXPECT_FALSE(fs::exists(ext_root() / "queued.as"));
  EXPECT_THAT(log_text(), HasSubstr("startup: installed `real.eid` 2.0.0\n"));
}

TEST_F(MarkersTest, MissingOrUnsafePackageIsReportedAndTheMarkerDropped) {
  fs::create_directories(ext_root());
  root.write("extensions/gone.install", "deleted.opk");
  // Blank text trims to an empty name, which is reported as a missing package whose path ends at
  // the cache directory.
  root.write("extensions/empty.install", "  \n");
  root.write("secret.txt", "must survive");
  // From the cache in caches/extensions, two levels up is the root, so this name points at
  // secret.txt. Applying a marker also deletes its package, so the name has to be refused before
  // either step.
  root.write("extensions/evil.install", "../../secret.txt");
  // All three markers count although none leads to an install, and all three are dropped, so the
  // same errors do not return at the next start.
  EXPECT_EQ(apply_pending_markers(root.path()), 3u);
  const std::string text = log_text();
  EXPECT_THAT(text, HasSubstr("| E | app # startup: install `gone`: cached package " +
                              disp(cache() / "deleted.opk") + " missing\n"));
  EXPECT_THAT(text, HasSubstr("| E | app # startup: install `empty`: cached package " +
                              disp(cache() / "") + " missing\n"));
  EXPECT_THAT(text, HasSubstr("| E | app # startup: install `evil`: invalid package file name: "
                              "\"../../secret.txt\"\n"));
  EXPECT_EQ(root.read("secret.txt"), "must survive");
  EXPECT_TRUE(root_names().empty());
}

TEST_F(MarkersTest, FailedInstallIsLoggedAndNotRetried) {
  fs::create_directories(cache());
  root.write("caches/extensions/broken.opk", "not a zip");
  ASSERT_TRUE(queue_install(root.path(), "b", "broken.opk"));
  // A failed install uses up its marker and its package just as a successful one does, so a broken
  // package is tried once.
  EXPECT_EQ(apply_pending_markers(root.path()), 1u);
  EXPECT_THAT(log_text(), HasSubstr("| E | app # startup: install `b` from " +
                                    disp(cache() / "broken.opk") + " failed: read zip "));
  EXPECT_FALSE(fs::exists(cache() / "broken.opk"));
  EXPECT_TRUE(root_names().empty());
}

TEST_F(MarkersTest, UninstallRemovesTheDirectoryOrSaysNothingToDo) {
  queue("x", "x.opk", "x", "1", {{"deep/file", "d"}});
  ASSERT_EQ(apply_pending_markers(root.path()), 1u);
  ASSERT_TRUE(uninstall_extension(root.path(), "x"));
  // Queueing does not ask whether the extension exists; that is found out when the marker is
  // applied, and is logged as information.
  ASSERT_TRUE(uninstall_extension(root.path(), "absent"));
  EXPECT_EQ(apply_pending_markers(root.path()), 2u);
  EXPECT_TRUE(root_names().empty());
  const std::string text = log_text();
  EXPECT_THAT(text, HasSubstr("| I | app # startup: uninstalled `x`\n"));
  EXPECT_THAT(
      text, HasSubstr("| I | app # startup: uninstall `absent`: not installed (nothing to do)\n"));
  // The configuration is left to the page.
  EXPECT_EQ(configured_extensions(), std::vector<std::string>{"x"});
}

TEST_F(MarkersTest, UninstallCommandQueuesAndCancelsAPendingInstall) {
  queue("x", "x-2.opk", "x", "2");
  // The uninstall takes the place of the pending install: the install marker and its cached
  // package both go. The second call must succeed too and still leave a single marker.
  ASSERT_TRUE(uninstall_extension(root.path(), "x"));
  ASSERT_TRUE(uninstall_extension(root.path(), "x"));
  EXPECT_EQ(root_names(), std::vector<std::string>{"x.uninstall"});
  EXPECT_EQ(root.read("extensions/x.uninstall"), "");
  EXPECT_FALSE(fs::exists(cache() / "x-2.opk"));
  // Two info lines per uninstall, in this order.
  const std::string text = log_text();
  // The two lines differ by one colon. Searching for the second from the position of the first
  // checks their order as well as their presence.
  const size_t first = text.find("| I | app # uninstall: `x` queued (removed on restart)\n");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(text.find("| I | app # uninstall `x` queued (removed on restart)\n", first),
            std::string::npos);
  // A later install overrides the uninstall.
  queue("x", "x-3.opk", "x", "3");
  EXPECT_EQ(root_names(), std::vector<std::string>{"x.install"});
}

TEST_F(MarkersTest, UninstallRefusesEidsThatAreNotOneSegment) {
  // Every eid here is empty, a parent segment or split by one of the two slashes, so none could
  // name a single directory.
  for (const std::string eid : {"a/b", "..", "", "a\\b"}) {
    auto r = uninstall_extension(root.path(), eid);
    ASSERT_FALSE(r) << eid;
    EXPECT_EQ(r.error(), "invalid eid: " + registry::quoted(eid));
    // The log line shows the eid as given between backticks, while the error itself carries the
    // quoted form.
    EXPECT_THAT(log_text(), HasSubstr("| E | app # uninstall `" + eid + "` failed: invalid eid: "));
  }
  // The eid is checked before anything is created, so not even the extensions root may appear.
  EXPECT_FALSE(fs::exists(ext_root()));
}

TEST_F(MarkersTest, UninstallReportsAMarkerItCannotWrite) {
  platform::WriteFaultInjection fault(
      [](const fs::path& p) { return p.filename() == "x.uninstall" ? ENOSPC : 0; });
  auto r = uninstall_extension(root.path(), "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "write " + disp(ext_root() / "x.uninstall") +
                           ": No space left on device (os error 28)");
  EXPECT_THAT(log_text(), HasSubstr("| E | app # uninstall `x` failed: write "));
  // The "queued" lines may be logged only once the marker is written, or the log would promise an
  // uninstall that never happens.
  EXPECT_THAT(log_text(), Not(HasSubstr("queued")));
}

TEST_F(MarkersTest, OnlyRegularFilesWithMarkerNamesCount) {
  // A directory with a marker's name, a file with ".install" in the middle of its name, and below
  // a link to a regular file. None of them is a marker, and all must be left in place.
  fs::create_directories(ext_root() / "x.install");
  root.write("extensions/readme.install.txt", "p.opk");
  root.write("extensions/target.opk", "");
  std::error_code ec;
  fs::create_symlink(root.path() / "extensions/target.opk", ext_root() / "linked.install", ec);
#ifndef _WIN32
  ASSERT_FALSE(ec) << ec.message();
#endif
  // (Windows: symbolic links need a privilege, and Wine has none to make.)
  std::vector<std::string> expected = {"readme.install.txt", "target.opk", "x.install"};
  // The listing is sorted, so the link's name goes in front of "readme.install.txt".
  if (!ec) expected.insert(expected.begin(), "linked.install");
  EXPECT_EQ(apply_pending_markers(root.path()), 0u);
  EXPECT_EQ(root_names(), expected);
}

TEST_F(MarkersTest, UninstallsRunBeforeInstallsAndBadEidsTouchNothing) {
  queue("x", "x1.opk", "x", "1", {{"old.txt", "o"}});
  ASSERT_EQ(apply_pending_markers(root.path()), 1u);
  // A hand-placed pair for one eid: the old directory goes, then the package installs.
  queue("x", "x2.opk", "x", "2", {{"new.txt", "n"}});
  // Written by hand because queueing an install removes a waiting uninstall, so the calls alone
  // could not produce both markers for one eid.
  root.write("extensions/x.uninstall", "");
  // Uninstall markers whose eid is no single segment: "" and ".".
  root.write("extensions/.uninstall", "");
  root.write("extensions/..uninstall", "");
  // The count is the install, the uninstall of "x" and the two markers with refused eids.
  EXPECT_EQ(apply_pending_markers(root.path()), 4u);
  EXPECT_EQ(test_support::tree_of(ext_root() / "x"),
            (std::vector<std::pair<std::string, std::string>>{
                {"meta.json", test_support::meta_json("x", "2")}, {"new.txt", "n"}}));
  EXPECT_EQ(root_names(), std::vector<std::string>{"x"});
  const std::string text = log_text();
  // An install replaces the directory whole anyway, so the tree alone could not prove the order;
  // the positions in the log do.
  EXPECT_LT(text.find("startup: uninstalled `x`"), text.find("startup: installed `x` 2"));
  // Joined to the extensions root, an eid of "" or "." names the root itself. Removing that would
  // take every extension with it.
  EXPECT_TRUE(fs::exists(root.path() / "extensions"));
}

TEST_F(MarkersTest, MarkerRemovalFailuresAreWarnings) {
  queue("x", "x.opk", "x", "1");
  root.write("extensions/y.uninstall", "");
  // Matches by extension, so the markers and the cached package cannot be deleted while the
  // install itself runs normally.
  FsFaultInjection fault([](FsOp op, const fs::path& p) {
    return op == FsOp::remove && (p.extension() == ".install" || p.extension() == ".uninstall" ||
                                  p.extension() == ".opk")
               ? EROFS
               : 0;
  });
  // Failing to delete a marker changes neither the outcome nor the count; it adds a warning for
  // each file left behind.
  EXPECT_EQ(apply_pending_markers(root.path()), 2u);
  const std::string text = log_text();
  EXPECT_THAT(text,
              HasSubstr("| W | app # startup: remove marker " + disp(ext_root() / "x.install") +
                        ": Read-only file system (os error 30)\n"));
  EXPECT_THAT(text,
              HasSubstr("| W | app # startup: remove marker " + disp(ext_root() / "y.uninstall") +
                        ": Read-only file system (os error 30)\n"));
  EXPECT_THAT(text, HasSubstr("| W | app # startup: remove cached package " +
                              disp(cache() / "x.opk") + ": Read-only file system (os error 30)\n"));
}

TEST_F(MarkersTest, UninstallFailureIsAnErrorLine) {
  queue("x", "x.opk", "x", "1");
  ASSERT_EQ(apply_pending_markers(root.path()), 1u);
  ASSERT_TRUE(uninstall_extension(root.path(), "x"));
  // Fails the removal of the extension's directory alone; deleting the marker still works.
  FsFaultInjection fault([&](FsOp op, const fs::path& p) {
    return op == FsOp::remove && p == ext_root() / "x" ? EBUSY : 0;
  });
  EXPECT_EQ(apply_pending_markers(root.path()), 1u);
  EXPECT_THAT(log_text(),
              HasSubstr("| E | app # startup: uninstall `x` (" + disp(ext_root() / "x") +
                        ") failed: Device or resource busy (os error 16)\n"));
  // The marker goes even though the uninstall failed, so it is not tried again by itself at the
  // next start.
  EXPECT_FALSE(fs::exists(ext_root() / "x.uninstall"));
}

TEST_F(MarkersTest, QueueInstallRefusesNamesThatAreNotOneSegment) {
  // The eid and the package name are checked separately, each with its own message, and before the
  // extensions root is created.
  EXPECT_EQ(queue_install(root.path(), "a/b", "p.opk").error(), "invalid eid: \"a/b\"");
  EXPECT_EQ(queue_install(root.path(), "x", "../p.opk").error(),
            "invalid package file name: \"../p.opk\"");
  EXPECT_FALSE(fs::exists(ext_root()));
}

TEST_F(MarkersTest, UninstallCommandAnswersNullThroughTheTable) {
  commands::CommandTable table;
  install_install_commands(table);
  commands::Context ctx;
  // Goes through the table by command name with JSON arguments, as a caller of the command would.
  // Success answers null, and a refusal passes the error text on unchanged.
  auto r = table.call("uninstall_extension", {{"eid", "x"}}, ctx);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  EXPECT_TRUE(fs::exists(ext_root() / "x.uninstall"));
  r = table.call("uninstall_extension", {{"eid", "."}}, ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid eid: \".\"");
}

}  // namespace
}  // namespace veldra::install
