#include "platform/file.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cerrno>
#include <string>
#include <vector>

#include "platform/files.h"
#include "support/temp_root.h"

namespace veldra::platform {
namespace {
namespace fs = std::filesystem;

std::string read_all(File& file) {
  std::string out;
  char buf[3];  // small, so that a read returns pieces
  for (;;) {
    auto n = file.read(buf, sizeof buf);
    EXPECT_TRUE(n) << n.error();
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// The error of a result, "" when it succeeded.
template <typename T>
std::string error_of(const Result<T>& r) {
  return r ? std::string() : r.error();
}

// A symbolic link, or false where none can be made (Wine has no privilege for them).
bool make_link(const fs::path& target, const fs::path& link) {
  std::error_code ec;
  fs::create_symlink(target, link, ec);
  return !ec;
}

TEST(File, ReadsInPiecesAndByOffset) {
  test_support::TempRoot root;
  root.write("f.bin", "0123456789");
  auto file = File::open(root.path() / "f.bin", OpenFlags::read);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->size(), uint64_t{10});
  EXPECT_EQ(read_all(*file), "0123456789");

  char buf[4] = {};
  ASSERT_TRUE(file->read_at(buf, 4, 6));
  EXPECT_EQ(std::string_view(buf, 4), "6789");
  ASSERT_TRUE(file->read_at(buf, 2, 0));
  EXPECT_EQ(std::string_view(buf, 2), "01");
  auto past = file->read_at(buf, 4, 8);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), "unexpected end of file");
}

TEST(File, OpenErrorsAreTheSystemsText) {
  test_support::TempRoot root;
  auto missing = File::open(root.path() / "missing.bin", OpenFlags::read);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), system_error_text(ENOENT));
  // A folder is no regular file: refused at open (Windows) or by size (Linux).
  auto dir = File::open(root.path(), OpenFlags::read);
  if (dir) {
    EXPECT_EQ(error_of(dir->size()), "not a regular file");
  }
}

// What each way of opening does to a file that is there and one that is not.
TEST(File, OpenModes) {
  struct Case {
    const char* name;
    OpenFlags flags;
    bool existing;          // "old" is there before the open
    bool opens;
    const char* after;      // the content after writing "new" (when it opens)
  };
  const std::vector<Case> cases = {
      {"write keeps the rest", OpenFlags::write, true, true, "new-content"},
      {"write needs the file", OpenFlags::write, false, false, ""},
      {"create makes it", OpenFlags::write | OpenFlags::create, false, true, "new"},
      {"create keeps it", OpenFlags::write | OpenFlags::create, true, true, "new-content"},
      {"truncate empties", OpenFlags::write | OpenFlags::create | OpenFlags::truncate, true, true,
       "new"},
      {"append adds at the end", OpenFlags::append, true, true, "old-contentnew"},
      {"append with create", OpenFlags::append | OpenFlags::create, false, true, "new"},
      {"create_new makes it", OpenFlags::write | OpenFlags::create_new, false, true, "new"},
      {"create_new never over a file", OpenFlags::write | OpenFlags::create_new, true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempRoot root;
    if (c.existing) root.write("f.txt", "old-content");
    auto file = File::open(root.path() / "f.txt", c.flags);
    ASSERT_EQ(file.has_value(), c.opens) << (file ? "" : file.error());
    if (!c.opens) {
      EXPECT_EQ(file.error(), system_error_text(c.existing ? EEXIST : ENOENT));
      if (c.existing) {
        EXPECT_EQ(root.read("f.txt"), "old-content");
      }
      continue;
    }
    ASSERT_TRUE(file->write_all("new"));
    ASSERT_TRUE(file->close());
    EXPECT_EQ(root.read("f.txt"), c.after);
  }
}

// Two appenders never overwrite each other, whoever wrote last.
TEST(File, AppendGoesToTheEndWhateverOthersWrote) {
  test_support::TempRoot root;
  const fs::path path = root.path() / "log.txt";
  auto a = File::open(path, OpenFlags::append | OpenFlags::create);
  auto b = File::open(path, OpenFlags::append | OpenFlags::create);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->write_all("a1\n"));
  ASSERT_TRUE(b->write_all("b1\n"));
  ASSERT_TRUE(a->write_all("a2\n"));
  EXPECT_EQ(root.read("log.txt"), "a1\nb1\na2\n");
}

TEST(File, NoFollowRefusesALinkThatAPlainOpenFollows) {
  test_support::TempRoot root;
  root.write("real.txt", "secret");
  if (!make_link(root.path() / "real.txt", root.path() / "link.txt"))
    GTEST_SKIP() << "no symbolic links here";
  auto followed = File::open(root.path() / "link.txt", OpenFlags::read);
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(read_all(*followed), "secret");
  EXPECT_FALSE(File::open(root.path() / "link.txt", OpenFlags::read | OpenFlags::no_follow));
  EXPECT_FALSE(File::open(root.path() / "link.txt",
                          OpenFlags::write | OpenFlags::truncate | OpenFlags::no_follow));
  EXPECT_EQ(root.read("real.txt"), "secret");
  // create_new refuses any name already there, a dangling link too: nothing is made at
  // the link's target.
  ASSERT_TRUE(make_link(root.path() / "nowhere.txt", root.path() / "dangling.txt"));
  auto made = File::open(root.path() / "dangling.txt", OpenFlags::write | OpenFlags::create_new);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), system_error_text(EEXIST));
  EXPECT_FALSE(fs::exists(root.path() / "nowhere.txt"));
}

// Which lock a second open of the file gets while a first one holds one.
TEST(File, LocksExcludeAsAdvertised) {
  struct Case {
    bool first_exclusive;
    bool second_exclusive;
    bool second_gets_it;
  };
  const std::vector<Case> cases = {
      {false, false, true},  // readers share
      {false, true, false},
      {true, false, false},
      {true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "first exclusive " << c.first_exclusive
                                    << ", second exclusive " << c.second_exclusive);
    test_support::TempRoot root;
    root.write("held", "data");
    auto first = File::open(root.path() / "held", OpenFlags::read);
    auto second = File::open(root.path() / "held", OpenFlags::read);
    ASSERT_TRUE(first && second);
    auto got = c.first_exclusive ? first->try_lock_exclusive() : first->try_lock_shared();
    ASSERT_EQ(got, true);
    auto then = c.second_exclusive ? second->try_lock_exclusive() : second->try_lock_shared();
    ASSERT_TRUE(then) << then.error();
    EXPECT_EQ(*then, c.second_gets_it);
    // The lock goes with the holder's close.
    ASSERT_TRUE(first->close());
    if (!c.second_gets_it) {
      auto after = c.second_exclusive ? second->try_lock_exclusive() : second->try_lock_shared();
      EXPECT_EQ(after, true);
    }
  }
}

// A lock governs who holds the file, never its bytes: others read and write it as before.
TEST(File, ALockBlocksNoReadOrWrite) {
  test_support::TempRoot root;
  const fs::path path = root.path() / "held.log";
  auto holder = File::open(path, OpenFlags::append | OpenFlags::create);
  ASSERT_TRUE(holder);
  ASSERT_EQ(holder->try_lock_exclusive(), true);
  ASSERT_TRUE(holder->write_all("one\n"));
  auto other = File::open(path, OpenFlags::read | OpenFlags::write);
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(read_all(*other), "one\n");
  ASSERT_TRUE(other->write_all("two\n"));
  ASSERT_TRUE(holder->write_all("three\n"));
  EXPECT_EQ(root.read("held.log"), "one\ntwo\nthree\n");
}

TEST(File, MovedFromAndClosedFilesOwnNothing) {
  test_support::TempRoot root;
  root.write("f.txt", "abc");
  auto opened = File::open(root.path() / "f.txt", OpenFlags::read);
  ASSERT_TRUE(opened);
  File moved = std::move(*opened);
  EXPECT_FALSE(opened->is_open());
  EXPECT_TRUE(moved.is_open());
  char c;
  EXPECT_EQ(error_of(opened->read(&c, 1)), system_error_text(EBADF));
  EXPECT_EQ(read_all(moved), "abc");
  ASSERT_TRUE(moved.close());
  EXPECT_TRUE(moved.close());  // closing again is no error
  EXPECT_FALSE(moved.write_all("x"));
  EXPECT_FALSE(moved.size());
  EXPECT_FALSE(moved.try_lock_shared());
  EXPECT_EQ(root.read("f.txt"), "abc");
}

TEST(File, AReadHandleDoesNotWrite) {
  test_support::TempRoot root;
  root.write("f.txt", "abc");
  auto file = File::open(root.path() / "f.txt", OpenFlags::read);
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->write_all("xyz"));
  EXPECT_EQ(root.read("f.txt"), "abc");
}

#ifndef _WIN32
// A key file is the owner's alone whatever the umask would let others see.
TEST(File, OwnerOnlyIgnoresAPermissiveUmask) {
  test_support::TempRoot root;
  const mode_t saved = ::umask(0);
  auto secret = File::open(root.path() / "key.pem", OpenFlags::write | OpenFlags::create_new |
                                                        OpenFlags::owner_only);
  auto shared = File::open(root.path() / "open.txt", OpenFlags::write | OpenFlags::create_new);
  ::umask(saved);
  ASSERT_TRUE(secret && shared);
  struct stat st;
  ASSERT_EQ(::stat((root.path() / "key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root.path() / "open.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}
#endif

}  // namespace
}  // namespace veldra::platform
