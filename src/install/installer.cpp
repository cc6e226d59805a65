#include "install/installer.h"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <memory>
#include <vector>

#include "config/config.h"
#include "log/log.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "registry/manifest.h"
#include "install/signing.h"
#include "install/trust.h"
#include "platform/signature.h"
#include "zip/zip.h"
#include "platform/result.h"

namespace veldra::install {
namespace fs = std::filesystem;
namespace {

// Every staging name of this process gets the next number, so two installs within the
// same second never share a directory.
std::atomic<uint64_t> g_staging_counter{0};


std::string show(const fs::path& p) {
  return platform::display(p);
}

std::string errno_text(int err) {
  return platform::system_error_text(err);
}

// Creates `dir` with its ancestors, remembering the last one made: archive entries mostly
// come grouped by directory, so most files need no system call for their parent.
class DirMaker {
 public:
  Result<> make(const fs::path& dir) {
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

// Copies one file entry's bytes (size, CRC and limits checked by the reader) into `path`,
// hashing what it writes.
Result<> write_entry(zip::Reader& archive, const zip::Entry& entry,
                                             const fs::path& path, ExtractCounts& counts,
                                             std::string& sha256) {
  // Never through a name already there: an earlier entry or a link the archive made.
  auto out = platform::File::open(path, platform::OpenFlags::write |
                                            platform::OpenFlags::create_new |
                                            platform::OpenFlags::no_follow);
  if (!out) return std::unexpected(fmt::format("create {}: {}", show(path), out.error()));
  platform::Sha256 hash;
  uint64_t written = 0;
  auto ok = archive.read(entry, [&](std::string_view bytes) -> Result<> {
    if (auto w = out->write_all(bytes); !w)
      return std::unexpected(fmt::format("write {}: {}", show(path), w.error()));
    hash.update(bytes);
    written += bytes.size();
    return {};
  });
  if (!ok) {
    // Write failures already name the file; the reader's own refusals get it here.
    if (ok.error().starts_with("write ")) return std::unexpected(ok.error());
    return std::unexpected(fmt::format("write {}: {}", show(path), ok.error()));
  }
  if (auto closed = out->close(); !closed)
    return std::unexpected(fmt::format("write {}: {}", show(path), closed.error()));
  counts.files += 1;
  counts.bytes += written;
  sha256 = hash.hex();
  return {};
}

}  // namespace


std::string next_staging_name() {
  const uint64_t n = g_staging_counter.fetch_add(1);
  return registry::staging_name(platform::unix_seconds(), n);
}

std::string backup_name(std::string_view eid) {
  return registry::backup_name(eid, platform::unix_seconds());
}

Result<> mark_installer_owned(const fs::path& dir, std::string_view role) {
  const fs::path marker = dir / kOwnerMarkerName;
  if (int err = injected_fs_fault(FsOp::mark, marker)) return std::unexpected(errno_text(err));
  auto out = platform::File::open(marker, platform::OpenFlags::write | platform::OpenFlags::create |
                                              platform::OpenFlags::truncate |
                                              platform::OpenFlags::no_follow);
  if (!out) return std::unexpected(out.error());
  return out->write_all(std::string(role) + "\n");
}

bool is_installer_owned(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(dir / kOwnerMarkerName, ec));
}

void unmark_installer_owned(const fs::path& dir) {
  remove_file_logged("install.unmark", dir / kOwnerMarkerName);
}

Result<std::string> entry_relative_path(std::string_view name) {
  return zip::normalise_entry_name(name);
}

Result<Extracted> extract_entries(zip::Reader& archive, const fs::path& package,
                                                      const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec)
    return std::unexpected(fmt::format("mkdir {}: {}", show(destination), errno_text(ec.value())));
  DirMaker dirs;
  ExtractCounts counts;
  Extracted result;
  for (const zip::Entry& entry : archive.entries()) {
    if (entry.path.empty()) continue;
    const fs::path path = destination / entry.path;
    if (entry.is_dir) {
      fs::create_directories(path, ec);
      if (ec)
        return std::unexpected(fmt::format("mkdir {}: {}", show(path), errno_text(ec.value())));
      continue;
    }
    if (auto made = dirs.make(path.parent_path()); !made) return std::unexpected(made.error());
    std::string digest;
    if (auto w = write_entry(archive, entry, path, counts, digest); !w)
      return std::unexpected(w.error());
    if (entry.path != kSignaturePath) result.files.push_back({entry.path, std::move(digest)});
  }
  result.bytes = counts.bytes;
  log::debug(fmt::format("opkzip.extract: {} \u2192 {} ({} entries, {} files, {} bytes)",
                         show(package), show(destination), archive.entries().size(), counts.files,
                         counts.bytes));
  return result;
}

Result<Extracted> extract_opk(const fs::path& package,
                                                  const fs::path& destination,
                                                  const zip::Limits& limits) {
  auto file = platform::File::open(package, platform::OpenFlags::read);
  if (!file) return std::unexpected(fmt::format("open {}: {}", show(package), file.error()));
  auto archive = zip::Reader::open(std::move(*file), limits);
  if (!archive) return std::unexpected(fmt::format("read zip {}: {}", show(package), archive.error()));
  if (auto ok = check_reserved_entries(*archive); !ok) return std::unexpected(ok.error());
  return extract_entries(*archive, package, destination);
}

namespace {

// Last step of an install: the extension is enabled for the next launch. Failures are logged only: the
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

Result<registry::OpkMeta> read_staged_meta(const fs::path& staging) {
  const fs::path meta_path = staging / "meta.json";
  auto text = registry::read_meta_file(meta_path);
  if (!text) return std::unexpected(fmt::format("read {}: {}", show(meta_path), text.error()));
  if (!platform::is_valid_utf8(*text))
    return std::unexpected(
        fmt::format("read {}: stream did not contain valid UTF-8", show(meta_path)));
  return registry::parse_opk_meta(*text);
}

// Whether anything, a dangling link included, has the name.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

namespace {

bool is_installed(const fs::path& data_root, std::string_view eid) {
  return path_exists(extensions_root(data_root) / eid / "meta.json");
}

// The checks that need nothing written, on an open archive.
Result<PackageCheck> inspect_archive(const fs::path& data_root,
                                                         zip::Reader& archive,
                                                         const fs::path& package,
                                                         const TrustOptions& options,
                                                         Confirmation* needed = nullptr) {
  const std::string shown = show(package);
  if (auto ok = check_reserved_entries(archive); !ok) return std::unexpected(ok.error());
  const zip::Entry* meta_entry = archive.find("meta.json");
  if (!meta_entry || meta_entry->is_dir)
    return std::unexpected(fmt::format("{}: missing top-level meta.json", shown));
  auto meta_bytes = archive.read_all(*meta_entry, registry::kMaxMetaBytes);
  if (!meta_bytes)
    return std::unexpected(fmt::format("read meta.json from {}: {}", shown, meta_bytes.error()));
  if (!platform::is_valid_utf8(*meta_bytes))
    return std::unexpected(
        fmt::format("read meta.json from {}: stream did not contain valid UTF-8", shown));
  auto meta = registry::parse_opk_meta(*meta_bytes);
  if (!meta) return std::unexpected(meta.error());
  if (auto ok = registry::check_path_segment("version", meta->version); !ok)
    return std::unexpected(ok.error());

  PackageCheck check;
  check.eid = meta->eid;
  check.version = meta->version;
  if (const zip::Entry* sig_entry = archive.find(kSignaturePath)) {
    auto text = archive.read_all(*sig_entry, kMaxSignatureBytes);
    if (!text)
      return std::unexpected(
          fmt::format("read {} from {}: {}", kSignaturePath, shown, text.error()));
    auto signature = read_signature(*text);
    if (!signature) return std::unexpected(signature.error());
    // What can be compared before extraction is compared now, so a refusal reaches the
    // user when the package is queued.
    Statement header{meta->eid, meta->version, signature->parsed.target, 0, {}};
    std::vector<FileDigest> listed;
    for (const auto& e : archive.entries())
      if (!e.is_dir && !e.path.empty() && e.path != kSignaturePath) listed.push_back({e.path, {}});
    header.target = statement_target(listed);
    Statement names_only = signature->parsed;
    for (auto& f : names_only.files) f.sha256.clear();
    header.files = std::move(listed);
    if (auto ok = compare_statement(names_only, header); !ok) return std::unexpected(ok.error());
    check.signature = std::move(*signature);
  }
  auto trust = check_trust(data_root, check.eid, check.signature ? &*check.signature : nullptr,
                           is_installed(data_root, check.eid), options, needed);
  if (!trust) {
    if (needed) needed->version = check.version;
    return std::unexpected(trust.error());
  }
  check.trust = std::move(*trust);
  return check;
}

}  // namespace

// Opens a package for reading, with the limits of this data root; the messages say whether
// the file could not be opened or is not a readable archive.
static Result<zip::Reader> open_package(const fs::path& data_root,
                                                     const fs::path& package) {
  auto file = platform::File::open(package, platform::OpenFlags::read);
  if (!file) return std::unexpected(fmt::format("open {}: {}", show(package), file.error()));
  auto archive = zip::Reader::open(std::move(*file), package_limits(data_root));
  if (!archive) return std::unexpected(fmt::format("read zip {}: {}", show(package), archive.error()));
  return archive;
}

Result<PackageCheck> inspect_package(const fs::path& data_root,
                                                         const fs::path& package,
                                                         const TrustOptions& options,
                                                         Confirmation* needed) {
  auto archive = open_package(data_root, package);
  if (!archive) return std::unexpected(archive.error());
  return inspect_archive(data_root, *archive, package, options, needed);
}

Result<InstallOutcome> install_package(const fs::path& data_root,
                                                           const fs::path& package,
                                                           const TrustOptions& options) {
  const fs::path root = extensions_root(data_root);
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(fmt::format("mkdir {}: {}", show(root), errno_text(ec.value())));

  // One open archive for the checks and the extraction: what was checked is what is
  // written.
  auto archive = open_package(data_root, package);
  if (!archive) return std::unexpected(archive.error());
  auto check = inspect_archive(data_root, *archive, package, options);
  if (!check) return std::unexpected(check.error());
  // The user saw the unsigned warning when the package was queued.
  if (!check->trust.warning.empty()) log::info("install: " + check->trust.warning);

  fs::path staging = root / next_staging_name();
  // A directory already there under the name is removed only when it is our own; one
  // somebody else made is left alone and the next name taken.
  while (path_exists(staging) && !is_installer_owned(staging)) staging = root / next_staging_name();
  if (path_exists(staging)) remove_dir_logged("install.staging_preclean", staging);
  log::debug(fmt::format("install: extracting {} \u2192 {}", show(package), show(staging)));

  // The staging directory is marked before anything goes in, so recovery after a crash
  // knows it as the installer's own.
  // Made here, never found: a name that appeared since the check above is an error.
  std::error_code made_ec;
  if (!fs::create_directory(staging, made_ec))
    return std::unexpected(fmt::format("mkdir {}: {}", show(staging),
                                       errno_text(made_ec ? made_ec.value() : EEXIST)));
  if (auto marked = mark_installer_owned(staging, "staging"); !marked) {
    remove_dir_logged("install.staging_extract_fail", staging);
    return std::unexpected(
        fmt::format("write {}: {}", show(staging / kOwnerMarkerName), marked.error()));
  }
  auto extracted = extract_entries(*archive, package, staging);
  if (!extracted) {
    remove_dir_logged("install.staging_extract_fail", staging);
    return std::unexpected(extracted.error());
  }
  auto meta = read_staged_meta(staging);
  if (!meta) {
    remove_dir_logged("install.staging_meta_fail", staging);
    return std::unexpected(meta.error());
  }
  if (meta->eid != check->eid || meta->version != check->version) {
    remove_dir_logged("install.staging_meta_fail", staging);
    return std::unexpected("meta.json changed between check and extraction");
  }
  if (check->signature) {
    // The statement built from the bytes actually written must be the signed one.
    Statement written{meta->eid, meta->version, statement_target(extracted->files),
                      check->signature->parsed.seq, extracted->files};
    if (auto ok = compare_statement(check->signature->parsed, written); !ok) {
      remove_dir_logged("install.staging_verify_fail", staging);
      return std::unexpected(ok.error());
    }
  }
  const std::string& eid = meta->eid;
  log::debug(fmt::format("install: opk parsed eid=`{}` version=`{}`", eid, meta->version));

  const fs::path target = root / eid;
  const fs::path backup = root / backup_name(eid);
  // A development link (`veldra-cli dev`) is replaced by the package without a backup: the
  // link goes, the author's folder it points to is never marked, moved or removed. Should
  // the swap fail, the link is made again.
  std::error_code link_ec;
  if (fs::is_symlink(target, link_ec)) {
    const fs::path linked = fs::read_symlink(target, link_ec);
    if (link_ec || !fs::remove(target, link_ec) || link_ec) {
      remove_dir_logged("install.swap_link_fail", staging);
      return std::unexpected(fmt::format("remove the development link {}: {}", show(target),
                                         link_ec.message()));
    }
    if (int err = rename_path(staging, target)) {
      remove_dir_logged("install.swap_rollback_drop_staging", staging);
      fs::create_directory_symlink(linked, target, link_ec);
      if (link_ec)
        log::warn(fmt::format("install.swap_rollback_restore_link: {} -> {}: {}", show(target),
                              show(linked), link_ec.message()));
      return std::unexpected(fmt::format("install swap failed: {}", errno_text(err)));
    }
    unmark_installer_owned(target);
    log::info(fmt::format("install: `{}` replaces the development link to {}", eid, show(linked)));
    if (check->signature) {
      if (auto pinned = record_install(data_root, eid, *check->signature); !pinned)
        log::error(fmt::format("install: pin key of `{}` failed: {}", eid, pinned.error()));
    }
    enable_in_config(data_root, eid);
    return InstallOutcome{eid, meta->version, check->trust.fingerprint};
  }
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

  if (check->signature) {
    if (auto pinned = record_install(data_root, eid, *check->signature); !pinned)
      log::error(fmt::format("install: pin key of `{}` failed: {}", eid, pinned.error()));
  }
  enable_in_config(data_root, eid);
  return InstallOutcome{eid, meta->version, check->trust.fingerprint};
}

Result<InstallOutcome> install_package(const fs::path& data_root,
                                                           const fs::path& package) {
  return install_package(data_root, package, TrustOptions{});
}

Result<InstallOutcome> install_package(const fs::path& package) {
  return install_package(platform::data_root(), package);
}

}  // namespace veldra::install
