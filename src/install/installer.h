#pragma once
// The package installer: turns one `.opk` file into an installed extension directory.
// It never writes into the live directory: the package is extracted into a fresh staging
// directory beside it, validated, then swapped in with two renames, the previous version
// kept as a backup until the swap has succeeded and restored when it fails.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "install/signing.h"
#include "install/trust.h"
#include "platform/layout.h"
#include "registry/leftovers.h"
#include "zip/zip.h"
#include "platform/result.h"

namespace veldra::install {

struct InstallOutcome {
  std::string eid;
  std::string version;
  std::string fingerprint;  // the publisher key's, "" for an unsigned package
};

// What a package is and whether the trust rules let it in, found without writing anything.
struct PackageCheck {
  std::string eid;
  std::string version;
  std::optional<Signature> signature;
  TrustDecision trust;
};

// Checks `package` as the installer will: archive structure and limits (from the
// configuration), reserved entries, meta.json, the signature and its file list, and the
// trust rules. Used when a package is queued and again before it is installed.
// A refusal the user may lift by confirming also fills `needed` (check_trust).
[[nodiscard]] Result<PackageCheck> inspect_package(
    const std::filesystem::path& data_root, const std::filesystem::path& package,
    const TrustOptions& options = {}, Confirmation* needed = nullptr);

// Installs `package` into `<data root>/extensions/<eid from its meta.json>` and enables
// the eid in the shell configuration. Every failure removes the staging directory and
// leaves the installed version as it was.
[[nodiscard]] Result<InstallOutcome> install_package(
    const std::filesystem::path& data_root, const std::filesystem::path& package);
// The same with the user's confirmations (downgrade, new key). A signed package is
// verified against what was written: every file hashed as it is written, the statement
// rebuilt from those digests and compared with the signed one; on success its key is
// pinned.
[[nodiscard]] Result<InstallOutcome> install_package(
    const std::filesystem::path& data_root, const std::filesystem::path& package,
    const TrustOptions& options);
// The same under the running program's data root.
[[nodiscard]] Result<InstallOutcome> install_package(
    const std::filesystem::path& package);

// What extraction wrote: every file but the signature, with its SHA-256.
struct Extracted {
  std::vector<FileDigest> files;
  uint64_t bytes = 0;
};

// Extracts every entry of `package` into `destination` as regular files and directories
// (never links), after the archive's structure was checked whole. The first failure
// stops; files written so far stay for the caller to remove.
[[nodiscard]] Result<Extracted> extract_opk(
    const std::filesystem::path& package, const std::filesystem::path& destination,
    const zip::Limits& limits = {});
[[nodiscard]] Result<Extracted> extract_entries(
    zip::Reader& archive, const std::filesystem::path& package,
    const std::filesystem::path& destination);

// The relative path an archive entry name stands for (zip::normalise_entry_name):
// components joined by "/", "." and empty components dropped, "" when nothing is left, in
// NFC. Names with a root, a drive or device prefix, a ".." component (in "/" or "\"
// spelling), control characters or a component ending in a dot or a blank are refused with
// "unsafe zip entry path rejected: <quoted name>".
[[nodiscard]] Result<std::string> entry_relative_path(std::string_view name);

// Best-effort removal of a file, or of a directory tree. A missing path is fine; any
// other failure is logged as a warning "<label>: rm <path> failed: <error>" (or
// "rmdir") and ignored. A tree is removed with its top-level meta.json last, so a tree
// whose removal was cut short still tells which extension it held.
void remove_file_logged(std::string_view label, const std::filesystem::path& path);
void remove_dir_logged(std::string_view label, const std::filesystem::path& path);
// The same tree removal, answering the first failure: the system error text when the
// tree's own rmdir failed, else "<call> <path>: <system error text>" naming the call that
// failed and the entry it failed on (e.g. "unlinkat <path>: Operation not permitted ...").
[[nodiscard]] Result<> remove_tree(const std::filesystem::path& path);

// `<data root>/extensions`: installed extensions, markers, staging and backup directories.
using platform::extensions_root;

// The file the installer writes inside each staging and backup directory before filling
// it (its name is in registry/leftovers.h with the directories' names).
using registry::kOwnerMarkerName;
// Writes the marker into `dir`; the error is the system error text.
[[nodiscard]] Result<> mark_installer_owned(
    const std::filesystem::path& dir, std::string_view role);
bool is_installer_owned(const std::filesystem::path& dir);
// Removes the marker from a directory that became (or went back to being) an extension.
void unmark_installer_owned(const std::filesystem::path& dir);

// ".staging-<t>-<n>": t the current UTC time in seconds, n the process-wide counter.
std::string next_staging_name();
// "<eid>.bak-<t>".
std::string backup_name(std::string_view eid);

// Test seam: while alive, each rename, removal and marker write the installer makes first
// asks the fault function with the operation and the path (the rename's source, the
// marker file); a nonzero errno makes that step fail with it. `remove_entry` is asked for
// each entry inside a tree being removed and stands for that entry's unlink failing.
enum class FsOp { rename, remove, mark, remove_entry };
using FsFault = std::function<int(FsOp op, const std::filesystem::path& path)>;
class FsFaultInjection {
 public:
  explicit FsFaultInjection(FsFault fault);
  ~FsFaultInjection();
  FsFaultInjection(const FsFaultInjection&) = delete;
  FsFaultInjection& operator=(const FsFaultInjection&) = delete;
};
int injected_fs_fault(FsOp op, const std::filesystem::path& path);

// rename(2) through the fault seam; answers 0 or the errno.
int rename_path(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace veldra::install
