// Best-effort removals and renames used by the installer and the markers, with the test
// seam that makes them fail on demand (tests run as root, where permissions stop nothing).
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>

#include "install/installer.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace veldra::install {
namespace fs = std::filesystem;
namespace {

std::mutex g_fault_mutex;
std::optional<FsFault> g_fault;

constexpr std::string_view kManifestName = "meta.json";

// The first call of a tree removal that failed: what it was, on which path, its errno.
struct RemoveFailure {
  int err = 0;
  const char* call = "";
  fs::path path;
  explicit operator bool() const { return err != 0; }
};

// Removes the entry `name` of the directory open as `parent_fd` (at `path`), recursing
// into directories without following links. Keeps going after a failure so that as much
// as possible goes; answers the first failure.
RemoveFailure remove_entry_at(int parent_fd, const fs::path& path, const std::string& name,
                              bool manifest_last);

RemoveFailure remove_children(int dir_fd, const fs::path& dir_path, bool manifest_last) {
  int dup_fd = ::dup(dir_fd);
  if (dup_fd < 0) return {errno, "dup", dir_path};
  DIR* dir = ::fdopendir(dup_fd);
  if (!dir) {
    int err = errno;
    ::close(dup_fd);
    return {err, "fdopendir", dir_path};
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  RemoveFailure first;
  if (errno) first = {errno, "readdir", dir_path};
  ::closedir(dir);
  if (manifest_last) {
    // meta.json names the extension a tree belongs to, and the installer's marker says the
    // tree is the installer's own: removing them last (the marker at the very end) means a
    // removal cut short by a crash still leaves a recognisable tree behind, one that
    // recovery may go on removing.
    auto rank = [](const std::string& n) {
      return n == kOwnerMarkerName ? 2 : n == kManifestName ? 1 : 0;
    };
    std::stable_sort(names.begin(), names.end(),
                     [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
  }
  for (const auto& n : names) {
    RemoveFailure f = remove_entry_at(dir_fd, dir_path / n, n, false);
    if (f && !first) first = std::move(f);
  }
  return first;
}

RemoveFailure remove_entry_at(int parent_fd, const fs::path& path, const std::string& name,
                              bool manifest_last) {
  int err = injected_fs_fault(FsOp::remove_entry, path);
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
    return errno == ENOENT ? RemoveFailure{} : RemoveFailure{errno, "fstatat", path};
  if (!S_ISDIR(st.st_mode)) return {err, "unlinkat", path};
  int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {errno, "openat", path};
  RemoveFailure first = remove_children(fd, path, manifest_last);
  ::close(fd);
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && !first && errno != ENOENT)
    first = {errno, "unlinkat", path};
  return first;
}

// Removes a directory tree at `path`; a link there is removed, never followed. A missing
// path is no failure.
RemoveFailure remove_tree_failure(const fs::path& path) {
  if (int err = injected_fs_fault(FsOp::remove, path)) return {err, "rmdir", path};
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0)
    return errno == ENOENT ? RemoveFailure{} : RemoveFailure{errno, "lstat", path};
  if (S_ISLNK(st.st_mode)) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return {errno, "unlink", path};
  }
  if (!S_ISDIR(st.st_mode)) return {ENOTDIR, "rmdir", path};
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {errno, "open", path};
  RemoveFailure first = remove_children(fd, path, true);
  ::close(fd);
  if (::rmdir(path.c_str()) != 0 && !first && errno != ENOENT) first = {errno, "rmdir", path};
  return first;
}

// The failure as text. Callers already say "rmdir <path>", so the top path's own rmdir
// answers only the system's text; any other call is named with the path it failed on.
std::string describe(const RemoveFailure& f, const fs::path& top) {
  const std::string text = platform::system_error_text(f.err);
  if (std::string_view(f.call) == "rmdir" && f.path == top) return text;
  return fmt::format("{} {}: {}", f.call, platform::display(f.path), text);
}

}  // namespace

FsFaultInjection::FsFaultInjection(FsFault fault) {
  std::lock_guard lock(g_fault_mutex);
  g_fault = std::move(fault);
}

FsFaultInjection::~FsFaultInjection() {
  std::lock_guard lock(g_fault_mutex);
  g_fault.reset();
}

int injected_fs_fault(FsOp op, const fs::path& path) {
  std::lock_guard lock(g_fault_mutex);
  return g_fault ? (*g_fault)(op, path) : 0;
}

int rename_path(const fs::path& from, const fs::path& to) {
  if (int err = injected_fs_fault(FsOp::rename, from)) return err;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

std::expected<void, std::string> remove_tree(const fs::path& path) {
  if (RemoveFailure f = remove_tree_failure(path)) return std::unexpected(describe(f, path));
  return {};
}

void remove_dir_logged(std::string_view label, const fs::path& path) {
  if (RemoveFailure f = remove_tree_failure(path))
    log::warn(fmt::format("{}: rmdir {} failed: {}", label, platform::display(path),
                          describe(f, path)));
}

void remove_file_logged(std::string_view label, const fs::path& path) {
  int err = injected_fs_fault(FsOp::remove, path);
  if (!err && ::unlink(path.c_str()) != 0 && errno != ENOENT) err = errno;
  if (err)
    log::warn(fmt::format("{}: rm {} failed: {}", label, platform::display(path),
                          platform::system_error_text(err)));
}

}  // namespace veldra::install
