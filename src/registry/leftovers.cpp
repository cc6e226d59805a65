/*
 * Builds and recognises the directory names used for staging and backups, and decides whether a
 * directory is left over from an install. A staging name is enough by itself. A backup name must
 * also carry the eid found in the directory's own manifest, so a directory that merely looks like
 * a backup is not claimed.
 */
#include "registry/leftovers.h"

#include <fmt/format.h>

#include <algorithm>

#include "json/json.h"
#include "registry/manifest.h"

namespace veldra::registry {
namespace {

constexpr std::string_view kStagingPrefix = ".staging-";
constexpr std::string_view kBackupInfix = ".bak-";

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string staging_name(int64_t seconds, uint64_t n) {
  return fmt::format("{}{}-{}", kStagingPrefix, seconds, n);
}

std::string backup_name(std::string_view eid, int64_t seconds) {
  return fmt::format("{}{}{}", eid, kBackupInfix, seconds);
}

bool is_staging_form(std::string_view name) {
  if (!name.starts_with(kStagingPrefix)) return false;
  name.remove_prefix(kStagingPrefix.size());
  // In ".staging-1700-3" this splits 1700 from 3; an empty or non-digit part fails.
  const size_t dash = name.find('-');
  return dash != std::string_view::npos && all_digits(name.substr(0, dash)) &&
         all_digits(name.substr(dash + 1));
}

std::optional<BackupForm> parse_backup_form(std::string_view name) {
  // Searches from the end because an eid may contain the infix: "a.bak-1.bak-20" gives eid
  // "a.bak-1" and stamp "20".
  const size_t at = name.rfind(kBackupInfix);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const std::string_view stamp = name.substr(at + kBackupInfix.size());
  if (!all_digits(stamp)) return std::nullopt;
  // Both fields are views into name, so its storage must outlive the result.
  return BackupForm{name.substr(0, at), stamp};
}

std::optional<std::string_view> backup_form_eid(std::string_view name) {
  auto form = parse_backup_form(name);
  if (!form) return std::nullopt;
  return form->eid;
}

bool is_install_leftover(const std::filesystem::path& dir, std::string_view manifest_eid) {
  const std::string name = dir.filename().string();
  if (is_staging_form(name)) return true;
  auto form = parse_backup_form(name);
  return form && !manifest_eid.empty() && form->eid == manifest_eid;
}

bool is_install_leftover(const std::filesystem::path& dir) {
  const std::string name = dir.filename().string();
  if (is_staging_form(name)) return true;
  if (!parse_backup_form(name)) return false;
  // A missing, unreadable or unparsable manifest means the directory is not reported as a
  // leftover.
  auto text = read_meta_file(dir / "meta.json");
  if (!text) return false;
  auto meta = json::read_record<OpkMeta>(*text);
  return meta && is_install_leftover(dir, meta->eid);
}

}  // namespace veldra::registry
