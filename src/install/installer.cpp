#include "install/installer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <memory>
#include <vector>

#include "config/config.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "registry/manifest.h"
#include "registry/zip_handles.h"

namespace veldra::install {
namespace fs = std::filesystem;
using registry::zip_code_text;
using registry::ZipFilePtr;
using registry::ZipPtr;
namespace {

// Every staging name of this process gets the next number, so two installs within the
// same second never share a directory.
std::atomic<uint64_t> g_staging_counter{0};

// Whole seconds since 1970 in UTC; 0 for a clock set before then.
int64_t unix_seconds() {
  const time_t now = ::time(nullptr);
  return now < 0 ? 0 : static_cast<int64_t>(now);
}

std::string show(const fs::path& p) {
  return platform::display(p);
}

std::string errno_text(int err) {
  return platform::system_error_text(err);
}

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Closes a file descriptor on scope exit.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool write_all(int fd, const char* data, size_t size, int& err) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Creates `dir` with its ancestors, remembering the last one made: archive entries mostly
// come grouped by directory, so most files need no system call for their parent.
class DirMaker {
 public:
  std::expected<void, std::string> make(const fs::path& dir) {
    if (dir == last_) return {};
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(fmt::format("mkdir {}: {}", show(dir), errno_text(ec.value())));
    last_ = dir;
    return {};
  }

 private:
  fs::path last_;
};

struct ExtractCounts {
  uint64_t files = 0;
  uint64_t bytes = 0;
};

// Copies one file entry's decompressed bytes (CRC checked by the reader) into `path`.
std::expected<void, std::string> write_entry(zip_file_t* entry, const fs::path& path,
                                             std::vector<char>& buffer, ExtractCounts& counts) {
  Fd out{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644)};
  if (out.fd < 0)
    return std::unexpected(fmt::format("create {}: {}", show(path), errno_text(errno)));
  uint64_t written = 0;
  for (;;) {
    zip_int64_t n = zip_fread(entry, buffer.data(), buffer.size());
    if (n < 0)
      return std::unexpected(
          fmt::format("write {}: {}", show(path), zip_error_strerror(zip_file_get_error(entry))));
    if (n == 0) break;
    int err = 0;
    if (!write_all(out.fd, buffer.data(), static_cast<size_t>(n), err))
      return std::unexpected(fmt::format("write {}: {}", show(path), errno_text(err)));
    written += static_cast<uint64_t>(n);
  }
  if (::close(std::exchange(out.fd, -1)) != 0)
    return std::unexpected(fmt::format("write {}: {}", show(path), errno_text(errno)));
  counts.files += 1;
  counts.bytes += written;
  return {};
}

}  // namespace

fs::path extensions_root(const fs::path& data_root) {
  return data_root / "extensions";
}

std::string next_staging_name() {
  const uint64_t n = g_staging_counter.fetch_add(1);
  return fmt::format(".staging-{}-{}", unix_seconds(), n);
}

std::string backup_name(std::string_view eid) {
  return fmt::format("{}.bak-{}", eid, unix_seconds());
}

std::expected<void, std::string> mark_installer_owned(const fs::path& dir, std::string_view role) {
  const fs::path marker = dir / kOwnerMarkerName;
  if (int err = injected_fs_fault(FsOp::mark, marker)) return std::unexpected(errno_text(err));
  Fd out{::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666)};
  if (out.fd < 0) return std::unexpected(errno_text(errno));
  const std::string text = std::string(role) + "\n";
  int err = 0;
  if (!write_all(out.fd, text.data(), text.size(), err)) return std::unexpected(errno_text(err));
  return {};
}

bool is_installer_owned(const fs::path& dir) {
  struct stat st;
  return ::lstat((dir / kOwnerMarkerName).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void unmark_installer_owned(const fs::path& dir) {
  remove_file_logged("install.unmark", dir / kOwnerMarkerName);
}

std::expected<std::string, std::string> entry_relative_path(std::string_view name) {
  auto unsafe = [&] {
    return std::unexpected("unsafe zip entry path rejected: " +
                           registry::quoted(platform::to_valid_utf8(name)));
  };
  // A root ("/x", "\x", and so "\\server\share" and "\\?\C:" device paths) would reach
  // outside the destination.
  if (!name.empty() && is_separator(name[0])) return unsafe();
  std::string out;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && !is_separator(name[end])) ++end;
    std::string_view part = name.substr(start, end - start);
    if (part == "..") return unsafe();
    // So would a drive prefix ("C:x", "C:/x", also after "./") where paths have drives.
    if (out.empty() && part.size() >= 2 && is_ascii_letter(part[0]) && part[1] == ':')
      return unsafe();
    if (!part.empty() && part != ".") {
      if (!out.empty()) out.push_back('/');
      out.append(part);
    }
    start = end + 1;
  }
  return out;
}

std::expected<void, std::string> extract_opk(const fs::path& package, const fs::path& destination) {
  int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("open {}: {}", show(package), errno_text(errno)));
  int zip_err = 0;
  ZipPtr archive(zip_fdopen(fd, 0, &zip_err));
  if (!archive) {
    ::close(fd);
    return std::unexpected(fmt::format("read zip {}: {}", show(package), zip_code_text(zip_err)));
  }
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec)
    return std::unexpected(fmt::format("mkdir {}: {}", show(destination), errno_text(ec.value())));

  const zip_int64_t entries = zip_get_num_entries(archive.get(), 0);
  std::vector<char> buffer(256 * 1024);
  DirMaker dirs;
  ExtractCounts counts;
  for (zip_int64_t i = 0; i < entries; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    ZipFilePtr entry(zip_fopen_index(archive.get(), index, 0));
    if (!entry)
      return std::unexpected(
          fmt::format("zip entry {}: {}", i, zip_error_strerror(zip_get_error(archive.get()))));
    const char* raw = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
    if (!raw)
      return std::unexpected(
          fmt::format("zip entry {}: {}", i, zip_error_strerror(zip_get_error(archive.get()))));
    const std::string_view name = raw;
    auto rel = entry_relative_path(name);
    if (!rel) return std::unexpected(rel.error());
    if (rel->empty()) continue;
    const fs::path path = destination / *rel;
    if (is_separator(name.back())) {
      fs::create_directories(path, ec);
      if (ec)
        return std::unexpected(fmt::format("mkdir {}: {}", show(path), errno_text(ec.value())));
      continue;
    }
    if (auto made = dirs.make(path.parent_path()); !made) return std::unexpected(made.error());
    if (auto w = write_entry(entry.get(), path, buffer, counts); !w) return w;
  }
  log::debug(fmt::format("opkzip.extract: {} \u2192 {} ({} entries, {} files, {} bytes)",
                         show(package), show(destination), entries, counts.files, counts.bytes));
  return {};
}

namespace {

// Step 10: the extension is enabled for the next launch. Failures are logged only: the
// files are in place, so the install itself stands.
void enable_in_config(const fs::path& data_root, const std::string& eid) {
  auto config = config::load_shell_config(data_root);
  if (!config) {
    log::warn(fmt::format("install: read config to enable `{}` failed: {}", eid, config.error()));
    return;
  }
  for (const auto& e : config->extensions)
    if (e == eid) return;
  config->extensions.push_back(eid);
  if (auto saved = config::save_shell_config(data_root, *config); !saved) {
    log::warn(fmt::format("install: enable `{}` in config failed: {}", eid, saved.error()));
    return;
  }
  log::info(fmt::format("enabled `{}` in config (active on next launch)", eid));
}

std::expected<registry::OpkMeta, std::string> read_staged_meta(const fs::path& staging) {
  const fs::path meta_path = staging / "meta.json";
  auto text = platform::read_file(meta_path);
  if (!text) return std::unexpected(fmt::format("read {}: {}", show(meta_path), text.error()));
  if (!platform::is_valid_utf8(*text))
    return std::unexpected(
        fmt::format("read {}: stream did not contain valid UTF-8", show(meta_path)));
  return registry::parse_opk_meta(*text);
}

bool path_exists(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

std::expected<InstallOutcome, std::string> install_package(const fs::path& data_root,
                                                           const fs::path& package) {
  const fs::path root = extensions_root(data_root);
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(fmt::format("mkdir {}: {}", show(root), errno_text(ec.value())));

  fs::path staging = root / next_staging_name();
  // A directory already there under the name is removed only when it is our own; one
  // somebody else made is left alone and the next name taken.
  while (path_exists(staging) && !is_installer_owned(staging)) staging = root / next_staging_name();
  if (path_exists(staging)) remove_dir_logged("install.staging_preclean", staging);
  log::debug(fmt::format("install: extracting {} \u2192 {}", show(package), show(staging)));

  // The staging directory is marked before anything goes in, so recovery after a crash
  // knows it as the installer's own.
  if (::mkdir(staging.c_str(), 0777) != 0)
    return std::unexpected(fmt::format("mkdir {}: {}", show(staging), errno_text(errno)));
  if (auto marked = mark_installer_owned(staging, "staging"); !marked) {
    remove_dir_logged("install.staging_extract_fail", staging);
    return std::unexpected(
        fmt::format("write {}: {}", show(staging / kOwnerMarkerName), marked.error()));
  }
  if (auto extracted = extract_opk(package, staging); !extracted) {
    remove_dir_logged("install.staging_extract_fail", staging);
    return std::unexpected(extracted.error());
  }
  auto meta = read_staged_meta(staging);
  if (!meta) {
    remove_dir_logged("install.staging_meta_fail", staging);
    return std::unexpected(meta.error());
  }
  const std::string& eid = meta->eid;
  log::debug(fmt::format("install: opk parsed eid=`{}` version=`{}`", eid, meta->version));

  const fs::path target = root / eid;
  const fs::path backup = root / backup_name(eid);
  const bool backed_up = path_exists(target);
  if (backed_up) {
    log::debug(
        fmt::format("install.swap: `{}` backing up {} \u2192 {}", eid, show(target), show(backup)));
    // The installed tree is marked as it becomes the backup; the mark leaves it again
    // whenever it stays or comes back as the extension.
    if (auto marked = mark_installer_owned(target, "backup"); !marked) {
      unmark_installer_owned(target);
      remove_dir_logged("install.swap_backup_fail", staging);
      return std::unexpected(fmt::format("backup {}: {}", show(target), marked.error()));
    }
    if (int err = rename_path(target, backup)) {
      unmark_installer_owned(target);
      remove_dir_logged("install.swap_backup_fail", staging);
      return std::unexpected(fmt::format("backup {}: {}", show(target), errno_text(err)));
    }
  }
  if (int err = rename_path(staging, target)) {
    log::error(fmt::format("install.swap: `{}` rename \u2192 {} failed: {}; rolling back", eid,
                           show(target), errno_text(err)));
    remove_dir_logged("install.swap_rollback_drop_staging", staging);
    if (backed_up) {
      if (int restore_err = rename_path(backup, target))
        log::warn(
            fmt::format("install.swap_rollback_restore_backup: rename {} \u2192 {} failed: {}",
                        show(backup), show(target), errno_text(restore_err)));
      else
        unmark_installer_owned(target);
    }
    return std::unexpected(fmt::format("install swap failed: {}", errno_text(err)));
  }
  unmark_installer_owned(target);
  if (backed_up) remove_dir_logged("install.swap_backup_cleanup", backup);
  log::debug(fmt::format("install.swap: `{}` swapped in \u2192 {}", eid, show(target)));

  enable_in_config(data_root, eid);
  return InstallOutcome{eid, meta->version};
}

std::expected<InstallOutcome, std::string> install_package(const fs::path& package) {
  return install_package(platform::data_root(), package);
}

}  // namespace veldra::install
