/*
 * Deletes a tree depth first, working through directory descriptors. remove_tree() opens the top,
 * remove_children() lists a directory and hands each name to remove_entry_at(), which unlinks it
 * or opens it and recurses. Below the top, system calls take the parent's descriptor and a bare
 * name; the full paths serve failure reports and the fault hook. Failures travel up as values, and
 * each level keeps the first while going on with the remaining names.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/remove_tree.h"

namespace veldra::platform {
namespace fs = std::filesystem;
namespace {

RemoveTreeFailure remove_entry_at(int parent_fd, const fs::path& path, const std::string& name,
                                  const RemoveTreeOptions& options);

// Removes everything inside the directory open as `dir_fd`; with `top`, the names of
// options.last_names go last, in their order.
RemoveTreeFailure remove_children(int dir_fd, const fs::path& dir_path, bool top,
                                  const RemoveTreeOptions& options) {
  // fdopendir takes over the descriptor it gets and closedir closes it, so a duplicate is used:
  // dir_fd is still needed for the removals below.
  int dup_fd = ::dup(dir_fd);
  if (dup_fd < 0) return {errno, "dup", dir_path};
  DIR* dir = ::fdopendir(dup_fd);
  if (!dir) {
    // Saved first because close may change errno.
    int err = errno;
    ::close(dup_fd);
    return {err, "fdopendir", dir_path};
  }
  // All names are gathered before anything is removed, so the removals cannot disturb the listing.
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
  // them apart. After an error the names already read are still removed.
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  RemoveTreeFailure first;
  if (errno) first = {errno, "readdir", dir_path};
  ::closedir(dir);
  if (top && !options.last_names.empty()) {
    const auto& last = options.last_names;
    // Unlisted names rank 0 and go first. With last_names {"a", "b"}, "a" ranks 1 and "b" 2.
    auto rank = [&](const std::string& n) {
      auto it = std::find(last.begin(), last.end(), n);
      return it == last.end() ? 0 : 1 + (it - last.begin());
    };
    std::stable_sort(names.begin(), names.end(),
                     [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
  }
  for (const auto& n : names) {
    RemoveTreeFailure f = remove_entry_at(dir_fd, dir_path / n, n, options);
    if (f && !first) first = std::move(f);
  }
  return first;
}

RemoveTreeFailure remove_entry_at(int parent_fd, const fs::path& path, const std::string& name,
                                  const RemoveTreeOptions& options) {
  // A fault's number takes the same path as unlinkat's errno, so ENOENT from it also counts as
  // already removed.
  int err = options.fault ? options.fault(path) : 0;
  if (!err) {
    if (::unlinkat(parent_fd, name.c_str(), 0) == 0) return {};
    err = errno;
  }
  if (err == ENOENT) return {};
  // unlink answers EISDIR for a directory (EPERM on Linux): only a directory goes on to be
  // emptied and removed; for anything else unlinkat's own answer is the failure.
  if (err != EISDIR && err != EPERM) return {err, "unlinkat", path};
  struct stat st;
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? RemoveTreeFailure{} : RemoveTreeFailure{errno, "fstatat", path};
  // EPERM can also come from a file that may not be deleted, so the type decides, and the first
  // unlinkat's error is reported.
  if (!S_ISDIR(st.st_mode)) return {err, "unlinkat", path};
  // O_NOFOLLOW makes the open fail if the directory was replaced by a link after the fstatat
  // check.
  int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {errno, "openat", path};
  RemoveTreeFailure first = remove_children(fd, path, false, options);
  ::close(fd);
  // After a failure inside, the directory is usually not empty and this call fails too; the
  // earlier failure is kept because it names the cause.
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && !first && errno != ENOENT)
    first = {errno, "unlinkat", path};
  return first;
}

}  // namespace

RemoveTreeFailure remove_tree(const fs::path& path, const RemoveTreeOptions& options) {
  struct stat st;
  // lstat describes the link itself, where stat would describe its target and hide the link from
  // the next check.
  if (::lstat(path.c_str(), &st) != 0)
    return errno == ENOENT ? RemoveTreeFailure{} : RemoveTreeFailure{errno, "lstat", path};
  if (S_ISLNK(st.st_mode)) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return {errno, "unlink", path};
  }
  if (!S_ISDIR(st.st_mode)) return {ENOTDIR, "rmdir", path};
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {errno, "open", path};
  RemoveTreeFailure first = remove_children(fd, path, true, options);
  ::close(fd);
  if (::rmdir(path.c_str()) != 0 && !first && errno != ENOENT) first = {errno, "rmdir", path};
  return first;
}

int remove_file(const fs::path& path) {
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

int remove_empty_directory(const fs::path& path) {
  // rmdir enforces both rules itself, refusing a directory with entries and anything that is not a
  // directory.
  return ::rmdir(path.c_str()) == 0 ? 0 : errno;
}

}  // namespace veldra::platform
