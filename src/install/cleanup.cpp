// Best-effort removals and renames used by the installer and the markers, with the test
// seam that makes them fail on demand (tests run as root, where permissions stop nothing).
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>

#include "install/installer.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/remove_tree.h"
#include "platform/result.h"

namespace veldra::install {
namespace fs = std::filesystem;
namespace {

std::mutex g_fault_mutex;
std::optional<FsFault> g_fault;

constexpr std::string_view kManifestName = "meta.json";

// Removes a directory tree at `path`; a link there is removed, never followed. A missing
// path is no failure. meta.json names the extension a tree belongs to, and the installer's
// marker says the tree is the installer's own: removing them last (the marker at the very
// end) means a removal cut short by a crash still leaves a recognisable tree behind, one
// that recovery may go on removing.
platform::RemoveTreeFailure remove_tree_failure(const fs::path& path) {
  if (int err = injected_fs_fault(FsOp::remove, path)) return {err, "rmdir", path};
  platform::RemoveTreeOptions options;
  options.last_names = {std::string(kManifestName), std::string(kOwnerMarkerName)};
  options.fault = [](const fs::path& entry) { return injected_fs_fault(FsOp::remove_entry, entry); };
  return platform::remove_tree(path, options);
}

// The failure as text. Callers already say "rmdir <path>", so the top path's own rmdir
// answers only the system's text; any other call is named with the path it failed on.
std::string describe(const platform::RemoveTreeFailure& f, const fs::path& top) {
  const std::string text = platform::system_error_text(f.err);
  if (f.call == "rmdir" && f.path == top) return text;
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
  std::error_code ec;
  fs::rename(from, to, ec);
  return ec.value();
}

Result<> remove_tree(const fs::path& path) {
  if (platform::RemoveTreeFailure f = remove_tree_failure(path)) return std::unexpected(describe(f, path));
  return {};
}

void remove_dir_logged(std::string_view label, const fs::path& path) {
  if (platform::RemoveTreeFailure f = remove_tree_failure(path))
    log::warn(fmt::format("{}: rmdir {} failed: {}", label, platform::display(path),
                          describe(f, path)));
}

void remove_file_logged(std::string_view label, const fs::path& path) {
  int err = injected_fs_fault(FsOp::remove, path);
  if (!err && (err = platform::remove_file(path)) == ENOENT) err = 0;
  if (err)
    log::warn(fmt::format("{}: rm {} failed: {}", label, platform::display(path),
                          platform::system_error_text(err)));
}

}  // namespace veldra::install
