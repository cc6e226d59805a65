#pragma once
// Deferred installs and uninstalls. While the program runs, commands only leave marker
// files in the extensions root (and packages in the package cache); the next start
// recovers installs a crash interrupted, then applies every marker before discovery.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "install/trust.h"
#include "platform/layout.h"
#include "platform/result.h"

namespace veldra::install {

// `<data root>/caches/extensions`: queued package files.
using platform::package_cache_dir;

// Queues `package_file` (a file name inside the package cache, already stored there) for
// installation at the next start, replacing an earlier install marker of `eid` and
// cancelling a pending uninstall. Errors: "mkdir <root>: <system error>",
// "write <path>: <system error>", or the segment check's message for an eid or a file
// name that is not a single path segment.
[[nodiscard]] Result<> queue_install(const std::filesystem::path& data_root,
                                                             std::string_view eid,
                                                             std::string_view package_file);
// The same, keeping what the user confirmed (downgrade, new key) in the marker for the
// checks made again when the install is applied: one line each after the package name.
[[nodiscard]] Result<> queue_install(const std::filesystem::path& data_root,
                                                             std::string_view eid,
                                                             std::string_view package_file,
                                                             const TrustOptions& options);
// The same under the running program's data root.
[[nodiscard]] Result<> queue_install(std::string_view eid,
                                                             std::string_view package_file);

// The `uninstall_extension` command's work: cancels a pending install and writes the
// uninstall marker. Logs and returns the error text on failure.
[[nodiscard]] Result<> uninstall_extension(
    const std::filesystem::path& data_root, std::string_view eid);

// Applies every marker in the extensions root (uninstalls first, then installs, each
// sorted by eid) and returns how many markers it found. Start-up only, while no other
// instance runs.
size_t apply_pending_markers(const std::filesystem::path& data_root);

// Undoes what a crash in the middle of an install left behind, touching only directories
// the installer marked as its own: marked staging directories are removed; a marked
// backup whose extension directory is missing is renamed back, otherwise it is removed.
// An unmarked "<eid>.bak-<digits>" is never deleted: it is renamed back only when the
// extension directory is missing and it holds that extension, else left and reported
// once. An unmarked staging name is removed only when empty. Returns how many marked
// leftovers it found. Start-up only, before the markers.
size_t recover_interrupted_installs(const std::filesystem::path& data_root);

// Start-up step for pending work (also `veldra-cli apply-pending`): recovery, then the
// markers. Returns the number of markers found.
size_t apply_pending(const std::filesystem::path& data_root);

// The eids with a queued install and with a queued removal, each sorted.
struct PendingMarkers {
  std::vector<std::string> installs;
  std::vector<std::string> uninstalls;
};
PendingMarkers pending_markers(const std::filesystem::path& data_root);


}  // namespace veldra::install
