#include "install/markers.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "install/installer.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/utf8.h"
#include "platform/printable.h"
#include "platform/remove_tree.h"
#include "registry/manifest.h"
#include "platform/result.h"

namespace veldra::install {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kInstallSuffix = ".install";
constexpr std::string_view kUninstallSuffix = ".uninstall";

std::string show(const fs::path& p) {
  return platform::display(p);
}

fs::path install_marker(const fs::path& root, std::string_view eid) {
  return root / (std::string(eid) + std::string(kInstallSuffix));
}

fs::path uninstall_marker(const fs::path& root, std::string_view eid) {
  return root / (std::string(eid) + std::string(kUninstallSuffix));
}

Result<> make_root(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec)
    return std::unexpected(
        fmt::format("mkdir {}: {}", show(root), platform::system_error_text(ec.value())));
  return {};
}

constexpr std::string_view kAllowDowngrade = "allow-downgrade";
constexpr std::string_view kTrustKey = "trust-key ";

// A marker's first line with the white space around it removed; "" when it cannot be read
// as UTF-8 text. Later lines carry the user's confirmations into `options`.
std::string read_marker(const fs::path& marker, TrustOptions* options = nullptr) {
  auto text = platform::read_file(marker);
  if (!text || !platform::is_valid_utf8(*text)) return {};
  std::string_view all = platform::trim_white_space(*text);
  const size_t eol = all.find('\n');
  if (options && eol != std::string_view::npos) {
    std::string_view rest = all.substr(eol + 1);
    while (!rest.empty()) {
      const size_t end = rest.find('\n');
      std::string_view line = platform::trim_white_space(rest.substr(0, end));
      if (line == kAllowDowngrade) options->allow_downgrade = true;
      if (line.starts_with(kTrustKey)) options->trusted_new_key = line.substr(kTrustKey.size());
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
  }
  return std::string(platform::trim_white_space(all.substr(0, eol)));
}

// Package names come from marker files on disk: only a plain file name inside the cache
// is ever opened or deleted, never a path that leads elsewhere.
Result<> check_package_name(std::string_view name) {
  return registry::check_path_segment("package file name", name);
}

bool is_package_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(p, ec));
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Deletes a marker or a cached package at start-up; a failure is a warning.
void remove_startup_file(std::string_view what, const fs::path& path) {
  int err = injected_fs_fault(FsOp::remove, path);
  if (!err) err = platform::remove_file(path);
  if (err)
    log::warn(fmt::format("startup: remove {} {}: {}", what, show(path),
                          platform::system_error_text(err)));
}

std::string_view strip_suffix(std::string_view name, std::string_view suffix) {
  return name.substr(0, name.size() - suffix.size());
}

struct Markers {
  std::vector<std::string> uninstalls;
  std::vector<std::string> installs;
};

// Regular files named "<eid>.uninstall" or "<eid>.install" (valid UTF-8 names only).
std::optional<Markers> collect_markers(const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return std::nullopt;
  Markers m;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const std::string name = it->path().filename().string();
    if (!platform::is_valid_utf8(name)) continue;
    if (name.ends_with(kUninstallSuffix))
      m.uninstalls.emplace_back(strip_suffix(name, kUninstallSuffix));
    else if (name.ends_with(kInstallSuffix))
      m.installs.emplace_back(strip_suffix(name, kInstallSuffix));
  }
  std::sort(m.uninstalls.begin(), m.uninstalls.end());
  std::sort(m.installs.begin(), m.installs.end());
  return m;
}

void apply_uninstall(const fs::path& root, const std::string& eid) {
  const fs::path marker = uninstall_marker(root, eid);
  if (auto ok = registry::check_path_segment("eid", eid); !ok) {
    // A hand-made marker whose name would reach outside the root: drop it, touch nothing.
    log::warn(fmt::format("startup: uninstall marker {} ignored: {}", show(marker), ok.error()));
  } else {
    const fs::path dir = root / eid;
    if (!path_exists(dir)) {
      log::info(fmt::format("startup: uninstall `{}`: not installed (nothing to do)", eid));
    } else if (auto removed = remove_tree(dir); removed) {
      log::info(fmt::format("startup: uninstalled `{}`", eid));
    } else {
      log::error(
          fmt::format("startup: uninstall `{}` ({}) failed: {}", eid, show(dir), removed.error()));
    }
  }
  remove_startup_file("marker", marker);
}

void apply_install(const fs::path& data_root, const fs::path& root, const std::string& eid) {
  const fs::path marker = install_marker(root, eid);
  TrustOptions options;
  const std::string name = read_marker(marker, &options);
  const fs::path package = package_cache_dir(data_root) / name;
  if (!name.empty() && !check_package_name(name)) {
    log::error(fmt::format("startup: install `{}`: {}", eid, check_package_name(name).error()));
  } else if (name.empty() || !is_package_file(package)) {
    log::error(fmt::format("startup: install `{}`: cached package {} missing", eid, show(package)));
  } else {
    if (auto outcome = install_package(data_root, package, options); outcome)
      log::info(fmt::format("startup: installed `{}` {}", outcome->eid, outcome->version));
    else
      log::error(fmt::format("startup: install `{}` from {} failed: {}", eid, show(package),
                             outcome.error()));
    if (is_package_file(package)) remove_startup_file("cached package", package);
  }
  remove_startup_file("marker", marker);
}

struct Backup {
  std::string name;
  std::string eid;
  std::string stamp;  // the digits after ".bak-"
};

// Compares digit strings as numbers of any length (leading zeros aside).
bool stamp_newer(std::string_view a, std::string_view b) {
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  return a.size() != b.size() ? a.size() > b.size() : a > b;
}

std::optional<Backup> as_backup(const std::string& name) {
  auto form = registry::parse_backup_form(name);
  if (!form) return std::nullopt;
  return Backup{name, std::string(form->eid), std::string(form->stamp)};
}

// True when `dir` holds a meta.json naming `eid`: a copy of that extension.
bool holds_extension(const fs::path& dir, std::string_view eid) {
  auto text = platform::read_file(dir / "meta.json");
  if (!text) return false;
  auto meta = registry::parse_opk_meta(*text);
  return meta && meta->eid == eid;
}

// Directories recovery leaves alone are reported once, not at every start: their names
// are remembered in a small file under the caches.
class Noticed {
 public:
  explicit Noticed(const fs::path& data_root)
      : path_(platform::leftovers_noticed_path(data_root)) {
    if (auto text = platform::read_file(path_)) {
      std::string_view rest = *text;
      while (!rest.empty()) {
        const size_t end = rest.find('\n');
        if (end != 0) before_.emplace_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
      }
    }
  }
  // True the first time a name is reported (across starts).
  bool first_time(const std::string& name) {
    const std::string key = platform::printable(name);
    now_.push_back(key);
    return std::find(before_.begin(), before_.end(), key) == before_.end();
  }
  // Keeps the names still present, so one that goes and comes back is reported again.
  void save() {
    std::sort(now_.begin(), now_.end());
    std::sort(before_.begin(), before_.end());
    if (now_ == before_) return;
    if (now_.empty()) {
      remove_file_logged("install.recover", path_);
      return;
    }
    std::string text;
    for (const auto& n : now_) text += n + "\n";
    std::error_code ec;
    fs::create_directories(path_.parent_path(), ec);
    if (auto w = platform::write_file_atomic(path_, text); !w)
      log::warn(fmt::format("install.recover: write {} failed: {}", show(path_), w.error()));
  }

 private:
  fs::path path_;
  std::vector<std::string> before_;
  std::vector<std::string> now_;
};

void recover_staging(const fs::path& dir) {
  if (auto removed = remove_tree(dir); removed)
    log::warn(fmt::format("install.recover: removed interrupted staging directory {}", show(dir)));
  else
    log::warn(fmt::format("install.recover: rmdir {} failed: {}", show(dir), removed.error()));
}

// A staging name without the marker: the installer died between making the directory
// and marking it (then it is empty and goes), or somebody else made it (it stays).
void recover_unmarked_staging(const fs::path& dir, Noticed& noticed) {
  if (platform::remove_empty_directory(dir) == 0) {
    log::warn(fmt::format("install.recover: removed empty staging directory {}", show(dir)));
    return;
  }
  if (noticed.first_time(dir.filename().string()))
    log::warn(fmt::format(
        "install.recover: {} looks like a staging directory but the installer did not make it; "
        "left in place",
        show(dir)));
}

void recover_backup(const fs::path& root, const Backup& b) {
  const fs::path backup = root / b.name;
  const fs::path target = root / b.eid;
  if (!path_exists(target)) {
    if (int err = rename_path(backup, target)) {
      log::warn(fmt::format("install.recover: rename {} \u2192 {} failed: {}", show(backup),
                            show(target), platform::system_error_text(err)));
      return;
    }
    unmark_installer_owned(target);
    log::warn(fmt::format("install.recover: `{}` restored from interrupted install {} \u2192 {}",
                          b.eid, show(backup), show(target)));
    return;
  }
  if (auto removed = remove_tree(backup); removed)
    log::warn(fmt::format("install.recover: `{}` removed leftover backup {}", b.eid, show(backup)));
  else
    log::warn(fmt::format("install.recover: rmdir {} failed: {}", show(backup), removed.error()));
}

// A backup name without the marker is somebody's own copy: it is never deleted. It comes
// back only when the extension directory is missing and it holds that extension.
void recover_unmarked_backup(const fs::path& root, const Backup& b, Noticed& noticed) {
  const fs::path backup = root / b.name;
  const fs::path target = root / b.eid;
  if (!path_exists(target) && registry::check_path_segment("eid", b.eid) &&
      holds_extension(backup, b.eid)) {
    if (int err = rename_path(backup, target))
      log::warn(fmt::format("install.recover: rename {} \u2192 {} failed: {}", show(backup),
                            show(target), platform::system_error_text(err)));
    else
      log::warn(fmt::format("install.recover: `{}` missing; {} renamed back \u2192 {}", b.eid,
                            show(backup), show(target)));
    return;
  }
  // Empty: the last moment of a backup's removal (its marker goes last); nothing is lost.
  if (platform::remove_empty_directory(backup) == 0) {
    log::warn(fmt::format("install.recover: removed empty backup directory {}", show(backup)));
    return;
  }
  if (noticed.first_time(b.name))
    log::warn(fmt::format(
        "install.recover: {} looks like a backup but the installer did not make it; left in "
        "place",
        show(backup)));
}

}  // namespace


Result<> queue_install(const fs::path& data_root, std::string_view eid,
                                               std::string_view package_file) {
  return queue_install(data_root, eid, package_file, TrustOptions{});
}

Result<> queue_install(const fs::path& data_root, std::string_view eid,
                                               std::string_view package_file,
                                               const TrustOptions& options) {
  if (auto ok = registry::check_path_segment("eid", eid); !ok) return ok;
  if (auto ok = check_package_name(package_file); !ok) return ok;
  const fs::path root = extensions_root(data_root);
  if (auto made = make_root(root); !made) return made;
  remove_file_logged("install.marker", uninstall_marker(root, eid));
  const fs::path marker = install_marker(root, eid);
  std::string text(package_file);
  if (options.allow_downgrade) text += fmt::format("\n{}", kAllowDowngrade);
  if (!options.trusted_new_key.empty())
    text += fmt::format("\n{}{}", kTrustKey, options.trusted_new_key);
  if (auto w = platform::write_file_atomic(marker, text); !w)
    return std::unexpected(fmt::format("write {}: {}", show(marker), w.error()));
  return {};
}

Result<> queue_install(std::string_view eid,
                                               std::string_view package_file) {
  return queue_install(platform::data_root(), eid, package_file);
}

namespace {

Result<> queue_uninstall(const fs::path& data_root, std::string_view eid) {
  if (auto ok = registry::check_path_segment("eid", eid); !ok) return ok;
  const fs::path root = extensions_root(data_root);
  if (auto made = make_root(root); !made) return made;
  // A pending install of the same eid is cancelled with its cached package.
  const fs::path pending = install_marker(root, eid);
  if (platform::read_file(pending)) {
    const std::string name = read_marker(pending);
    if (!name.empty() && check_package_name(name))
      remove_file_logged("uninstall.cancel_pending", package_cache_dir(data_root) / name);
    remove_file_logged("uninstall.cancel_pending", pending);
  }
  const fs::path marker = uninstall_marker(root, eid);
  if (auto w = platform::write_file_atomic(marker, ""); !w)
    return std::unexpected(fmt::format("write {}: {}", show(marker), w.error()));
  log::info(fmt::format("uninstall: `{}` queued (removed on restart)", eid));
  log::info(fmt::format("uninstall `{}` queued (removed on restart)", eid));
  return {};
}

}  // namespace

Result<> uninstall_extension(const fs::path& data_root,
                                                     std::string_view eid) {
  auto queued = queue_uninstall(data_root, eid);
  if (!queued) log::error(fmt::format("uninstall `{}` failed: {}", eid, queued.error()));
  return queued;
}

size_t apply_pending_markers(const fs::path& data_root) {
  const fs::path root = extensions_root(data_root);
  auto markers = collect_markers(root);
  if (!markers) return 0;
  // All uninstalls before all installs: a hand-placed pair for one eid removes the old
  // directory, then installs the package.
  for (const auto& eid : markers->uninstalls) apply_uninstall(root, eid);
  for (const auto& eid : markers->installs) apply_install(data_root, root, eid);
  return markers->uninstalls.size() + markers->installs.size();
}

// A development link left under a backup name by an interrupted swap: it becomes the
// extension's link again when nothing took its place, else only the link is removed. The
// folder it points to is never touched.
static void recover_backup_link(const fs::path& root, const fs::path& link) {
  auto backup = as_backup(link.filename().string());
  if (!backup) return;
  std::error_code ec;
  const fs::path target = root / backup->eid;
  if (!fs::exists(fs::symlink_status(target, ec))) {
    fs::rename(link, target, ec);
    if (!ec) {
      log::info(fmt::format("recovery: development link `{}` restored", backup->eid));
      return;
    }
  }
  fs::remove(link, ec);
  log::info(fmt::format("recovery: removed the leftover development link {}",
                        platform::display(link)));
}

size_t recover_interrupted_installs(const fs::path& data_root) {
  const fs::path root = extensions_root(data_root);
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return 0;
  std::vector<fs::path> stagings, unmarked_stagings, others;
  std::vector<Backup> backups, unmarked_backups;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_symlink(ec)) {
      recover_backup_link(root, it->path());
      continue;
    }
    if (!it->is_directory(ec)) continue;
    const std::string name = it->path().filename().string();
    const bool marked = is_installer_owned(it->path());
    if (registry::is_staging_form(name))
      (marked ? stagings : unmarked_stagings).push_back(it->path());
    else if (auto b = as_backup(name))
      (marked ? backups : unmarked_backups).push_back(std::move(*b));
    else if (marked)
      others.push_back(it->path());
  }
  Noticed noticed(data_root);
  std::sort(stagings.begin(), stagings.end());
  for (const auto& dir : stagings) recover_staging(dir);
  std::sort(unmarked_stagings.begin(), unmarked_stagings.end());
  for (const auto& dir : unmarked_stagings) recover_unmarked_staging(dir, noticed);
  // Per eid the newest backup is the one restored when the extension is missing; the
  // older ones are then removed like any leftover beside an installed extension.
  auto newest_first = [](const Backup& a, const Backup& b) {
    return a.eid != b.eid ? a.eid < b.eid : stamp_newer(a.stamp, b.stamp);
  };
  std::sort(backups.begin(), backups.end(), newest_first);
  for (const auto& b : backups) recover_backup(root, b);
  std::sort(unmarked_backups.begin(), unmarked_backups.end(), newest_first);
  for (const auto& b : unmarked_backups) recover_unmarked_backup(root, b, noticed);
  // An extension directory that still holds the marker: the crash came between a rename
  // and the marker's removal.
  for (const auto& dir : others) unmark_installer_owned(dir);
  noticed.save();
  return stagings.size() + backups.size();
}

size_t apply_pending(const fs::path& data_root) {
  recover_interrupted_installs(data_root);
  return apply_pending_markers(data_root);
}

PendingMarkers pending_markers(const fs::path& data_root) {
  auto markers = collect_markers(extensions_root(data_root));
  if (!markers) return {};
  return PendingMarkers{std::move(markers->installs), std::move(markers->uninstalls)};
}

}  // namespace veldra::install
