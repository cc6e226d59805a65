#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <vector>

#include <cerrno>

#include "platform/paths.h"
#include "support/temp_root.h"

namespace veldra::platform {
namespace {
namespace fs = std::filesystem;

size_t entries_in(const fs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(WriteFileAtomic, ReplacesWholeContentAndLeavesNoTemporary) {
  test_support::TempRoot root;
  root.write("a.json", "old content that is longer than the new one");
  ASSERT_TRUE(write_file_atomic(root.path() / "a.json", "new"));
  EXPECT_EQ(root.read("a.json"), "new");
  EXPECT_EQ(entries_in(root.path()), 1u);
}

TEST(WriteFileAtomic, FailedWriteKeepsPreviousFileAndRemovesTemporary) {
  test_support::TempRoot root;
  root.write("config.json", "{\"version\": 1}");
  for (int err : {ENOSPC, EIO}) {
    WriteFaultInjection fault([&](const fs::path& p) { return p.filename() == "config.json" ? err : 0; });
    auto r = write_file_atomic(root.path() / "config.json", "{\"version\": 2}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), system_error_text(err));
    EXPECT_EQ(root.read("config.json"), "{\"version\": 1}");
    EXPECT_EQ(entries_in(root.path()), 1u);
  }
}

TEST(WriteFileAtomic, FollowsSymbolicLinkToItsTarget) {
  test_support::TempRoot root;
  root.write("real/settings.json", "{}");
  std::error_code ec;
  fs::create_symlink(root.path() / "real/settings.json", root.path() / "link.json", ec);
#ifdef _WIN32
  // Symbolic links need a privilege on Windows, and Wine has none to make.
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
#endif
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(write_file_atomic(root.path() / "link.json", "{\"a\":1}"));
  EXPECT_TRUE(fs::is_symlink(root.path() / "link.json"));
  EXPECT_EQ(root.read("real/settings.json"), "{\"a\":1}");
}

TEST(WriteFileAtomic, MissingDirectoryIsAnError) {
  test_support::TempRoot root;
  auto r = write_file_atomic(root.path() / "nope" / "x.json", "{}");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("No such file or directory"), std::string::npos);
}

#ifndef _WIN32
// Permission bits and the umask are Linux's; Windows files take the folder's ACL.
TEST(WriteFileAtomic, KeepsPermissionBits) {
  test_support::TempRoot root;
  root.write("s.json", "1");
  ::chmod((root.path() / "s.json").c_str(), 0600);
  ASSERT_TRUE(write_file_atomic(root.path() / "s.json", "2"));
  struct stat st;
  ASSERT_EQ(::stat((root.path() / "s.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// New files get 0666 less the umask, as any program's files do: a private umask keeps
// them private, a shared one shares them.
TEST(WriteFileAtomic, NewFilesFollowTheUmask) {
  test_support::TempRoot root;
  const mode_t saved = ::umask(022);
  for (mode_t mask : {mode_t{077}, mode_t{022}, mode_t{002}, mode_t{0}}) {
    ::umask(mask);
    EXPECT_EQ(current_umask(), static_cast<fs::perms>(mask));
    const fs::path file = root.path() / ("new-" + std::to_string(mask) + ".json");
    ASSERT_TRUE(write_file_atomic(file, "{}"));
    auto temp = TempFile::create(root.path());
    ASSERT_TRUE(temp);
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask) << "umask " << mask;
    ASSERT_EQ(::stat(temp->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask) << "umask " << mask;
  }
  ::umask(saved);
}
#else
TEST(WriteFileAtomic, ReadOnlyFileIsRefusedAndKept) {
  test_support::TempRoot root;
  root.write("ro.json", "old");
  fs::permissions(root.path() / "ro.json", fs::perms::owner_write, fs::perm_options::remove);
  auto r = write_file_atomic(root.path() / "ro.json", "new");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("(os error 13)"), std::string::npos) << r.error();
  EXPECT_EQ(root.read("ro.json"), "old");
  EXPECT_EQ(entries_in(root.path()), 1u);
  fs::permissions(root.path() / "ro.json", fs::perms::owner_write, fs::perm_options::add);
}

// A reader holding the file (as another process of the program may) does not stop the
// replace, and keeps reading the old content.
TEST(WriteFileAtomic, ReplacesAFileThatIsOpenForReading) {
  test_support::TempRoot root;
  root.write("held.json", "before");
  auto held = File::open(root.path() / "held.json", OpenFlags::read);
  ASSERT_TRUE(held) << held.error();
  ASSERT_TRUE(write_file_atomic(root.path() / "held.json", "after"));
  EXPECT_EQ(root.read("held.json"), "after");
  char buf[6] = {};
  ASSERT_TRUE(held->read_at(buf, 6, 0));
  EXPECT_EQ(std::string_view(buf, 6), "before");
}
#endif

// Names are UTF-8 text on both systems: a name outside ASCII (and outside any ANSI code
// page) reaches the disk as written and reads back the same.
TEST(Utf8Paths, NamesSurviveTheRoundTrip) {
  test_support::TempRoot root;
  const std::string name = "caf\xc3\xa9-\xe6\x97\xa5\xe6\x9c\xac-\xf0\x9f\x93\xa6.json";
  const fs::path file = root.path() / path_from_utf8(name);
  ASSERT_TRUE(write_file_atomic(file, "{}"));
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(root.path())) names.push_back(path_to_utf8(e.path().filename()));
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], name);
  EXPECT_EQ(display(file.filename()), name);
  auto text = read_file(file);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "{}");
}

// A file held with the shared lock (a running instance's log) is never removed, and its
// holder still writes it; once let go it is removed.
TEST(RemoveUnlessInUse, LeavesAHeldFileAlone) {
  test_support::TempRoot root;
  const fs::path held = root.path() / "held.log";
  auto file = File::open(held, OpenFlags::append | OpenFlags::create);
  ASSERT_TRUE(file) << file.error();
  ASSERT_EQ(file->try_lock_shared(), true);
  ASSERT_TRUE(file->write_all("line\n"));
  remove_unless_in_use(held);
  EXPECT_TRUE(fs::exists(held));
  ASSERT_TRUE(file->write_all("more\n"));
  EXPECT_EQ(root.read("held.log"), "line\nmore\n");
  ASSERT_TRUE(file->close());
  remove_unless_in_use(held);
  EXPECT_FALSE(fs::exists(held));
  EXPECT_EQ(entries_in(root.path()), 0u);
}

TEST(TempFile, RemovedUnlessPersisted) {
  test_support::TempRoot root;
  fs::path kept;
  {
    auto t = TempFile::create(root.path());
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->write("abc"));
    kept = t->path();
    EXPECT_TRUE(fs::exists(kept));
  }
  EXPECT_FALSE(fs::exists(kept));
  auto t = TempFile::create(root.path());
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->write("xyz"));
  ASSERT_TRUE(t->persist(root.path() / "final.opk"));
  EXPECT_EQ(root.read("final.opk"), "xyz");
  EXPECT_EQ(entries_in(root.path()), 1u);
}

}  // namespace
}  // namespace veldra::platform
