#pragma once
// The registry of installed extensions: discovered once at start-up from
// `<data root>/extensions`, sorted by eid, read-only afterwards (behind a reader-writer
// lock because native extensions' threads may reach it too).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.h"
#include "platform/layout.h"
#include "registry/leftovers.h"  // is_install_leftover, with the installer's names
#include "platform/result.h"

namespace veldra::registry {

struct CapabilityLib {
  std::string id;
  std::filesystem::path lib_path;  // <extension dir>/native/<native dir>/<lib><suffix>
  uint32_t abi = 0;
  bool operator==(const CapabilityLib&) const = default;
};

struct ExtensionRecord {
  std::string eid;
  std::string version;
  std::string sandbox = "shared";
  std::vector<std::string> platforms;
  std::optional<std::string> icon;  // the whole text of icon.svg
  json::StringMap name;
  json::StringMap description;
  bool has_ui = false;
  bool has_native = false;
  std::vector<CapabilityLib> capabilities;  // the ones for this host whose library exists
  std::optional<std::filesystem::path> ui_entry;
  // The extension's directory is a symbolic link (`veldra-cli dev`): a folder the author
  // works in, not installed from a package.
  bool development = false;
};

// What page script sees of one record (no capabilities, no ui_entry).
struct ExtensionSummary {
  std::string eid;
  std::string version;
  json::StringMap name;
  json::StringMap description;
  std::optional<std::string> icon;
  bool has_ui = false;
  bool has_native = false;
  std::string sandbox;
  std::vector<std::string> platforms;
  bool development = false;
};
ExtensionSummary summarize(const ExtensionRecord& record);
// Keys: eid, version, name, description, icon, has_ui, has_native, sandbox, platforms, and
// `development` (true) only for a development link.
json::Json to_json(const ExtensionSummary& summary);

// Errors of discovery and lookups; message() is the text logged and handed to page script.
struct RegistryError {
  enum class Kind {
    root_missing,             // path
    root_unreadable,          // path, detail
    manifest_unparsable,      // path, detail
    page_missing,             // eid, path
    file_unreadable,          // path, detail
    config_not_serializable,  // detail
    not_registered,           // eid
    platform_unsupported,     // eid, platform, declared
  };
  Kind kind;
  std::string eid;
  std::filesystem::path path;
  std::string detail;
  std::string platform;
  std::vector<std::string> declared;

  // One constructor per kind, taking what that kind's message names.
  static RegistryError root_missing(std::filesystem::path path);
  static RegistryError root_unreadable(std::filesystem::path path, std::string detail);
  static RegistryError manifest_unparsable(std::filesystem::path path, std::string detail);
  static RegistryError page_missing(std::string eid, std::filesystem::path path = {});
  static RegistryError file_unreadable(std::filesystem::path path, std::string detail);
  static RegistryError config_not_serializable(std::string detail);
  static RegistryError not_registered(std::string eid);
  static RegistryError platform_unsupported(std::string eid, std::string platform,
                                            std::vector<std::string> declared);

  std::string message() const;
};

// The extensions root: `<data root>/extensions`.
using platform::extensions_root;


}  // namespace veldra::registry

namespace veldra {

class Registry {
 public:
  Registry() = default;
  Registry(std::filesystem::path root, std::vector<registry::ExtensionRecord> records);
  Registry(Registry&& other) noexcept;
  Registry& operator=(Registry&& other) noexcept;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // A copy of the extensions root, taken under the read lock.
  std::filesystem::path root() const;
  size_t size() const;
  // One summary per record, in registry order (sorted by eid).
  std::vector<registry::ExtensionSummary> summaries() const;
  // The first record whose eid equals `eid` byte for byte, copied; else not registered.
  [[nodiscard]] std::expected<registry::ExtensionRecord, registry::RegistryError> find_extension(
      std::string_view eid) const;

  // Runs `fn(records)` under the read lock (never call back into the registry from it).
  template <class Fn>
  auto read(Fn&& fn) const {
    std::shared_lock lock(mutex_);
    return std::forward<Fn>(fn)(std::as_const(records_));
  }

 private:
  mutable std::shared_mutex mutex_;
  std::filesystem::path root_;
  std::vector<registry::ExtensionRecord> records_;
};

}  // namespace veldra

namespace veldra::registry {

// Walks `<data root>/extensions` and builds the registry. Only a missing or unlistable
// root fails; every bad extension is skipped with the warning
// "extensions: skipping <dir>: <message>".
[[nodiscard]] std::expected<Registry, RegistryError> discover();

// Start-up's discovery: on failure logs "extension discovery: <error>. Starting with empty
// registry." (error level) and answers an empty registry on the same root; then logs
// "discovered <n> extension(s)" (info level).
Registry load_registry();

// The extension's page module text: "no extension registered with id `<id>`", the
// page-missing error with an empty path, or "failed to read `<path>`: <error>".
[[nodiscard]] Result<std::string> read_extension_bundle(
    const Registry& registry, std::string_view id);

// Per-extension storage under `<data root>/storages/<eid>/`. Reading a file that does not
// exist answers nullopt.
[[nodiscard]] Result<std::optional<std::string>> read_extension_storage(
    std::string_view eid, std::string_view rel_path);
[[nodiscard]] Result<> write_extension_storage(std::string_view eid,
                                                                       std::string_view rel_path,
                                                                       std::string_view content);


}  // namespace veldra::registry
