#pragma once
// An extension's `meta.json`: the full manifest read by discovery and the two-field
// package view read by the installer, plus the path-segment check every eid, version and
// market target passes before it becomes part of a path.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "registry/leftovers.h"
#include "platform/result.h"

namespace veldra::registry {

// The largest `meta.json` read anywhere (queue, install, discovery, pack).
inline constexpr uint64_t kMaxMetaBytes = 1ull << 20;

struct UiSection {
  static constexpr std::string_view kRecordName = "UiSection";
  std::string entry;               // page script module, relative to the extension directory
  std::string sandbox = "shared";  // other kinds are carried through unchanged
  void read_fields(json::RecordReader& r);
};

struct CapabilityProvides {
  static constexpr std::string_view kRecordName = "CapabilityProvides";
  std::string id;
  std::string lib;  // library base name, no directory, no suffix
  uint32_t abi = 0;
  std::optional<std::vector<std::string>> platform;  // absent or empty: every platform
  void read_fields(json::RecordReader& r);
};

struct Capabilities {
  static constexpr std::string_view kRecordName = "Capabilities";
  std::vector<CapabilityProvides> provides;
  void read_fields(json::RecordReader& r);
};

struct Manifest {
  static constexpr std::string_view kRecordName = "Manifest";
  std::string eid;
  std::string version;
  json::StringMap name;
  json::StringMap description;
  std::optional<std::vector<std::string>> platforms;  // absent or empty: every platform
  std::optional<UiSection> ui;
  std::optional<Capabilities> capabilities;
  void read_fields(json::RecordReader& r);
};

struct OpkMeta {
  static constexpr std::string_view kRecordName = "OpkMeta";
  std::string eid;
  std::string version;
  void read_fields(json::RecordReader& r);
};

// A value inside a message: in double quotes, with quotes, backslashes and control
// characters escaped by a backslash.
std::string quoted(std::string_view value);
// Exact matches, so that an unqualified call never picks std::quoted through ADL.
inline std::string quoted(const std::string& value) {
  return quoted(std::string_view(value));
}
inline std::string quoted(const char* value) {
  return quoted(std::string_view(value));
}

// Refuses an empty value, "/" or "\" inside it, "." and "..", a control character (NUL
// included) or invalid UTF-8, white space at either end, and the names the installer
// gives its own directories (".staging-<digits>-<digits>", "<name>.bak-<digits>"), which
// recovery must never mistake for an extension: "invalid <kind>: <quoted value>".
[[nodiscard]] Result<> check_path_segment(std::string_view kind,
                                                                  std::string_view value);

// True when the list is absent or empty, or holds this host's platform name exactly.
bool platform_matches(const std::optional<std::vector<std::string>>& platforms);

// "parse meta.json: <message>", "invalid eid in meta.json: <quoted eid>" or
// "invalid version in meta.json: <quoted version>" (both pass the segment check).
[[nodiscard]] Result<OpkMeta> parse_opk_meta(std::string_view bytes);

// The JSON reader's message alone; discovery adds the file path.
[[nodiscard]] Result<Manifest> parse_manifest(std::string_view bytes);

// An extracted `meta.json` file's bytes, refused above kMaxMetaBytes. The error is
// the system error text or "meta.json is larger than <n> bytes".
[[nodiscard]] Result<std::string> read_meta_file(
    const std::filesystem::path& path);

}  // namespace veldra::registry
