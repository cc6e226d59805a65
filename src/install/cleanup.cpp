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

// Removes the entry `name` of the directory open as `parent_fd`, recursing into
// directories without following links. Keeps going after a failure so that as much as
// possible goes; answers the first errno (0 when everything went).
int remove_entry_at(int parent_fd, const std::string& name, bool manifest_last);

int remove_children(int dir_fd, bool manifest_last) {
  int dup_fd = ::dup(dir_fd);
  if (dup_fd < 0) return errno;
  DIR* dir = ::fdopendir(dup_fd);
  if (!dir) {
    int err = errno;
    ::close(dup_fd);
    return err;
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int first = errno;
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
    int err = remove_entry_at(dir_fd, n, false);
    if (err && !first) first = err;
  }
  return first;
}

int remove_entry_at(int parent_fd, const std::string& name, bool manifest_last) {
  if (::unlinkat(parent_fd, name.c_str(), 0) == 0) return 0;
  if (errno != EISDIR && errno != EPERM) return errno;
  int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  int first = remove_children(fd, manifest_last);
  ::close(fd);
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && !first) first = errno;
  return first;
}

// Removes a directory tree at `path`; a link there is removed, never followed. A missing
// path answers 0.
int remove_tree_errno(const fs::path& path) {
  if (int err = injected_fs_fault(FsOp::remove, path)) return err;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
  if (S_ISLNK(st.st_mode)) return ::unlink(path.c_str()) == 0 ? 0 : errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  int first = remove_children(fd, true);
  ::close(fd);
  if (::rmdir(path.c_str()) != 0 && !first) first = errno;
  return first == ENOENT ? 0 : first;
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
  if (int err = remove_tree_errno(path)) return std::unexpected(platform::system_error_text(err));
  return {};
}

void remove_dir_logged(std::string_view label, const fs::path& path) {
  if (int err = remove_tree_errno(path))
    log::warn(fmt::format("{}: rmdir {} failed: {}", label, platform::display(path),
                          platform::system_error_text(err)));
}

void remove_file_logged(std::string_view label, const fs::path& path) {
  int err = injected_fs_fault(FsOp::remove, path);
  if (!err && ::unlink(path.c_str()) != 0 && errno != ENOENT) err = errno;
  if (err)
    log::warn(fmt::format("{}: rm {} failed: {}", label, platform::display(path),
                          platform::system_error_text(err)));
}

}  // namespace veldra::install
