#include "platform/remove_tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "support/links.h"
#include "support/temp_root.h"

namespace veldra::platform {
namespace {
namespace fs = std::filesystem;
using test_support::TempRoot;

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// A link inside the tree and a link given as the tree are removed as links: what they
// point to is never entered.
TEST(RemoveTree, NeverFollowsALink) {
  TempRoot root;
  root.write("keep/precious.txt", "p");
  root.write("tree/a/b.txt", "b");
  const fs::path inner = root.path() / "tree/a/link", top = root.path() / "top-link";
  for (const auto& link : {inner, top})
    if (std::string why = test_support::make_directory_link(root.path() / "keep", link); !why.empty())
      GTEST_SKIP() << why;

  const RemoveTreeFailure in_tree = remove_tree(root.path() / "tree");
  const RemoveTreeFailure at_top = remove_tree(top);
  EXPECT_EQ(root.read("keep/precious.txt"), "p");
  EXPECT_TRUE(present(root.path() / "keep/precious.txt"));
  if (test_support::running_under_wine()) {
    // Wine 8 shows a Unix link as a directory reparse point but cannot remove one: the
    // removal fails on the link, and says so, rather than going through it.
    EXPECT_TRUE(in_tree) << "the link inside the tree was not reported";
    EXPECT_EQ(in_tree.path, inner);
    EXPECT_TRUE(at_top);
    EXPECT_FALSE(present(root.path() / "tree/a/b.txt"));
    test_support::remove_directory_link(inner);
    test_support::remove_directory_link(top);
    return;
  }
  EXPECT_FALSE(in_tree) << in_tree.call << " " << in_tree.path << ": " << in_tree.err;
  EXPECT_FALSE(at_top) << at_top.call << " " << at_top.path << ": " << at_top.err;
  EXPECT_FALSE(present(root.path() / "tree"));
  EXPECT_FALSE(present(top));
}

// Read-only files and folders go as well (Windows refuses to delete them until the
// attribute is cleared; Linux never asks a file's own mode).
TEST(RemoveTree, RemovesReadOnlyEntries) {
  TempRoot root;
  root.write("tree/ro.txt", "r");
  root.write("tree/sub/deep.txt", "d");
  fs::create_directory(root.path() / "tree/empty-ro");
  const auto read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  fs::permissions(root.path() / "tree/ro.txt", read_only);
  fs::permissions(root.path() / "tree/sub/deep.txt", read_only);
  fs::permissions(root.path() / "tree/empty-ro", read_only | fs::perms::owner_exec);
  const RemoveTreeFailure f = remove_tree(root.path() / "tree");
  EXPECT_FALSE(f) << f.call << " " << f.path << ": " << f.err;
  EXPECT_FALSE(present(root.path() / "tree"));

  root.write("ro-file", "r");
  fs::permissions(root.path() / "ro-file", read_only);
  EXPECT_EQ(remove_file(root.path() / "ro-file"), 0);
  EXPECT_FALSE(present(root.path() / "ro-file"));
}

// The names asked to go last go last, in their order, and a failing entry stops neither
// the rest of the tree nor the report of the first failure.
TEST(RemoveTree, LastNamesGoLastAndAFailureDoesNotStopTheRest) {
  TempRoot root;
  for (const char* name : {"z-marker", "meta.json", "a.txt", "dir/inner.txt", "m.txt"})
    root.write(fs::path("tree") / name, "x");
  const fs::path tree = root.path() / "tree";
  std::vector<fs::path> asked;
  RemoveTreeOptions options;
  options.last_names = {"meta.json", "z-marker"};
  options.fault = [&](const fs::path& p) {
    asked.push_back(p);
    return p == tree / "m.txt" ? EBUSY : 0;
  };
  const RemoveTreeFailure f = remove_tree(tree, options);
  ASSERT_GE(asked.size(), 4u);
  EXPECT_EQ(asked[asked.size() - 2], tree / "meta.json");
  EXPECT_EQ(asked.back(), tree / "z-marker");
  EXPECT_TRUE(f);
  EXPECT_EQ(f.err, EBUSY);
  EXPECT_EQ(f.path, tree / "m.txt");
  EXPECT_TRUE(present(tree / "m.txt"));
  for (const char* gone : {"a.txt", "dir", "meta.json", "z-marker"}) EXPECT_FALSE(present(tree / gone)) << gone;
  EXPECT_FALSE(remove_tree(tree));
  EXPECT_FALSE(present(tree));
}

// Each kind of wrong target answers the errno the caller's message is built from.
TEST(RemoveTree, WrongTargetsAnswerTheirErrors) {
  TempRoot root;
  root.write("file.txt", "f");
  root.write("full/x", "x");
  EXPECT_FALSE(remove_tree(root.path() / "missing"));
  const RemoveTreeFailure on_file = remove_tree(root.path() / "file.txt");
  EXPECT_EQ(on_file.err, ENOTDIR);
  EXPECT_EQ(on_file.call, "rmdir");
  EXPECT_TRUE(present(root.path() / "file.txt"));

  EXPECT_EQ(remove_file(root.path() / "missing"), ENOENT);
  EXPECT_EQ(remove_file(root.path() / "full"), EISDIR);
  EXPECT_EQ(remove_empty_directory(root.path() / "file.txt"), ENOTDIR);
  EXPECT_EQ(remove_empty_directory(root.path() / "full"), ENOTEMPTY);
  EXPECT_EQ(remove_empty_directory(root.path() / "missing"), ENOENT);
  EXPECT_TRUE(present(root.path() / "full/x"));
  EXPECT_EQ(remove_file(root.path() / "full/x"), 0);
  EXPECT_EQ(remove_empty_directory(root.path() / "full"), 0);
  EXPECT_FALSE(present(root.path() / "full"));
}

}  // namespace
}  // namespace veldra::platform
