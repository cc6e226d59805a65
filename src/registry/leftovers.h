#pragma once
// The names the installer gives its own directories and files inside the extensions root,
// made and recognised here only: the installer creates them, discovery skips them and the
// recovery at start-up finishes or removes them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace veldra::registry {

// The file the installer writes inside each staging and backup directory before filling
// it. Recovery removes only directories that hold it, so a directory of the same name
// that a person made (a copy "<eid>.bak-2024") is never deleted.
inline constexpr std::string_view kOwnerMarkerName = ".veldra-installer";

// ".staging-<seconds>-<n>": the directory a package is extracted into.
std::string staging_name(int64_t seconds, uint64_t n);
// "<eid>.bak-<seconds>": the live directory moved aside while its replacement goes in.
std::string backup_name(std::string_view eid, int64_t seconds);

// ".staging-<digits>-<digits>", the installer's staging directory name.
bool is_staging_form(std::string_view name);

// "<eid>.bak-<digits>" taken apart (eid not empty; the last ".bak-" separates).
struct BackupForm {
  std::string_view eid;
  std::string_view stamp;  // the digits
};
std::optional<BackupForm> parse_backup_form(std::string_view name);
// For "<eid>.bak-<digits>" (eid not empty), the eid; the installer's backup name.
std::optional<std::string_view> backup_form_eid(std::string_view name);

// Directories the installer leaves only after a crash: ".staging-<digits>-<digits>", and
// "<eid>.bak-<digits>" whose meta.json carries that same eid. Discovery skips them so that
// a half-done install never shows up as a second copy of an extension.
bool is_install_leftover(const std::filesystem::path& dir, std::string_view manifest_eid);
// The same, reading the eid from the directory's meta.json when the name needs it.
bool is_install_leftover(const std::filesystem::path& dir);

}  // namespace veldra::registry
