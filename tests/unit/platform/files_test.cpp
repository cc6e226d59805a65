#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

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
  fs::create_symlink(root.path() / "real/settings.json", root.path() / "link.json");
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
    EXPECT_EQ(current_umask(), mask);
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
