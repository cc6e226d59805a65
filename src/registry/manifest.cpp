/*
 * Turns the bytes of a meta.json into typed records and decides which strings may become one
 * segment of a path. The JSON reader fills a record through its read_fields, which names the keys
 * and says which must be present. parse_opk_meta runs the segment check on eid and version itself,
 * while parse_manifest returns the record without it, so its caller must check the eid before
 * using it in a path.
 */
#include "registry/manifest.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "log/log.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/utf8.h"
#include "platform/printable.h"
#include "registry/leftovers.h"
#include "platform/result.h"

namespace veldra::registry {

void UiSection::read_fields(json::RecordReader& r) {
  r.required("entry", entry);
  r.defaulted("sandbox", sandbox);
}

void CapabilityProvides::read_fields(json::RecordReader& r) {
  r.required("id", id);
  r.required("lib", lib);
  r.required("abi", abi);
  r.optional("platform", platform);
}

void Capabilities::read_fields(json::RecordReader& r) {
  r.defaulted("provides", provides);
}

void Manifest::read_fields(json::RecordReader& r) {
  r.required("eid", eid);
  r.required("version", version);
  r.required("name", name);
  r.defaulted("description", description);
  r.optional("platforms", platforms);
  r.optional("ui", ui);
  r.optional("capabilities", capabilities);
}

void OpkMeta::read_fields(json::RecordReader& r) {
  r.required("eid", eid);
  r.required("version", version);
}

std::string quoted(std::string_view raw) {
  std::string out = "\"";
  out.reserve(raw.size() + 2);
  platform::append_escaped(out, raw, /*escape_quotes=*/true);
  out += '"';
  return out;
}

namespace {

// Unicode white space at either end (the same set the log level reader trims).
bool has_outer_white_space(std::string_view value) {
  // Only the lengths are compared: " a" trims from 2 bytes to 1 and is reported, while "a b" keeps
  // its inner blank and passes.
  return platform::trim_white_space(value).size() != value.size();
}

}  // namespace

Result<> check_path_segment(std::string_view kind, std::string_view value) {
  // The last two tests look at the whole name: "x.bak-17" is refused because digits follow the
  // separator, while "x.bak-old" passes.
  const bool bad = value.empty() || value == "." || value == ".." ||
                   value.find_first_of("/\\") != std::string_view::npos ||
                   !platform::is_printable(value) || has_outer_white_space(value) ||
                   is_staging_form(value) || backup_form_eid(value).has_value();
  if (bad) return std::unexpected(fmt::format("invalid {}: {}", kind, registry::quoted(value)));
  return {};
}

bool platform_matches(const std::optional<std::vector<std::string>>& platforms) {
  if (!platforms || platforms->empty()) return true;
  return std::find(platforms->begin(), platforms->end(), platform::kPlatformName) !=
         platforms->end();
}

Result<OpkMeta> parse_opk_meta(std::string_view bytes) {
  auto meta = json::read_record<OpkMeta>(bytes);
  if (!meta) return std::unexpected("parse meta.json: " + meta.error());
  // The check's own message is dropped for one that says the value came from meta.json.
  if (!check_path_segment("eid", meta->eid)) {
    return std::unexpected("invalid eid in meta.json: " + registry::quoted(meta->eid));
  }
  if (!check_path_segment("version", meta->version)) {
    return std::unexpected("invalid version in meta.json: " + registry::quoted(meta->version));
  }
  return meta;
}

Result<Manifest> parse_manifest(std::string_view bytes) {
  return json::read_record<Manifest>(bytes);
}

Result<std::string> read_meta_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // Checked before reading so that an oversized file is not loaded first. When the size can't be
  // had, the read below goes ahead and reports the error.
  if (!ec && size > kMaxMetaBytes)
    return std::unexpected(fmt::format("meta.json is larger than {} bytes", kMaxMetaBytes));
  auto text = platform::read_file(path);
  // Measured again on the bytes in hand, because the file may have grown since the first check or
  // its size was unknown. Exactly 1048576 bytes still passes.
  if (text && text->size() > kMaxMetaBytes)
    return std::unexpected(fmt::format("meta.json is larger than {} bytes", kMaxMetaBytes));
  return text;
}

}  // namespace veldra::registry
