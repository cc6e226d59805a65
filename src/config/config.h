#pragma once
// The shell configuration: `storages/config.json` under the data root. Never cached: every
// use loads the file, every change is load, change, save of the whole file.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "platform/layout.h"
#include "platform/result.h"

namespace veldra::config {

struct LanguageEntry {
  static constexpr std::string_view kRecordName = "LanguageEntry";
  std::string name;
  std::string code;
  void read_fields(json::RecordReader& r);
  bool operator==(const LanguageEntry&) const = default;
};

struct SourceEntry {
  static constexpr std::string_view kRecordName = "SourceEntry";
  std::string rid;
  json::StringMap name;  // language code -> display name
  std::string url;
  void read_fields(json::RecordReader& r);
  bool operator==(const SourceEntry&) const = default;
};

// Defaults are those of a parsed object with the key absent ("{}" gives version 1 and
// log_level "info"); a missing file gives empty() instead.
struct ShellConfig {
  static constexpr std::string_view kRecordName = "ShellConfig";
  uint32_t version = 1;
  std::vector<std::string> extensions;
  std::optional<std::string> home;
  std::string log_level = "info";
  std::vector<LanguageEntry> languages;
  std::vector<SourceEntry> sources;
  void read_fields(json::RecordReader& r);

  // The configuration when no file exists: version 0 and an empty log level.
  static ShellConfig empty();
  bool operator==(const ShellConfig&) const = default;
};

// JSON forms, keys in the record's order.
json::Json to_json(const LanguageEntry& entry);
json::Json to_json(const SourceEntry& entry);
json::Json to_json(const ShellConfig& config);

// `<data root>/storages` and `<data root>/storages/config.json`.
using platform::config_path;
using platform::storages_dir;

// Loads the file: the empty configuration when it cannot even be examined; else
// "failed to read `<path>`: <error>" or "failed to parse manifest `<path>`: <message>".
[[nodiscard]] Result<ShellConfig> load_shell_config(
    const std::filesystem::path& data_root);

// When the file exists but does not load, copies it to `config.json.broken-<unix seconds>`
// (another suffix when that exists) and logs a warning naming the copy; answers the copy.
// Nothing when the file loads or is missing. An error when no copy could be made.
[[nodiscard]] Result<std::optional<std::filesystem::path>> keep_broken_config(
    const std::filesystem::path& data_root);

// Writes the file atomically in the file form (a failed save keeps the previous file);
// top-level keys the record does not know are kept.
// A file that does not load is kept first (keep_broken_config); without that copy
// nothing is written.
// Errors: "failed to read `<path>`: <system error>" for the directory or the file.
[[nodiscard]] Result<> save_shell_config(
    const std::filesystem::path& data_root, const ShellConfig& config);

// One top-level value of the file that the record does not model (nullopt when absent or
// when the file cannot be read as an object), and its writer: the rest of the file is kept
// as it is; a null value removes the key. Write errors as save_shell_config's.
std::optional<json::Json> read_config_value(const std::filesystem::path& data_root,
                                            std::string_view key);
[[nodiscard]] Result<> write_config_value(
    const std::filesystem::path& data_root, std::string_view key, const json::Json& value);


}  // namespace veldra::config
