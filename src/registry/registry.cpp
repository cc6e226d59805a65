/*
 * Builds the list of usable extensions from the directories under the extensions root and serves
 * it to concurrent readers. discover lists the root and hands each directory to read_extension,
 * which returns either a record or a Skip saying whether and how to log the refusal; the surviving
 * records are sorted and moved into a Registry. load_registry wraps this so that start-up gets a
 * registry even when the root can't be read. The Registry methods guard the root and the records
 * with one mutex and return copies, so results stay valid after the lock is released.
 */
#include "registry/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "log/log.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "registry/manifest.h"
#include "platform/result.h"

namespace veldra::registry {
namespace fs = std::filesystem;

// The values are matched to the fields of ExtensionSummary by position, so both must keep the same
// order. Swapping has_ui and has_native, both bool, would still compile.
ExtensionSummary summarize(const ExtensionRecord& r) {
  return ExtensionSummary{r.eid,    r.version,    r.name,    r.description, r.icon,
                          r.has_ui, r.has_native, r.sandbox, r.platforms, r.development};
}

json::Json to_json(const ExtensionSummary& s) {
  json::Json j = json::Json::object();
  j["eid"] = s.eid;
  j["version"] = s.version;
  // Created before the loop so that an extension with no names still gives an empty object instead
  // of lacking the key. The same holds for description and platforms.
  j["name"] = json::Json::object();
  for (const auto& [k, v] : s.name) j["name"][k] = v;
  j["description"] = json::Json::object();
  for (const auto& [k, v] : s.description) j["description"][k] = v;
  // A missing icon becomes an explicit null, so the key is present either way.
  j["icon"] = s.icon ? json::Json(*s.icon) : json::Json(nullptr);
  j["has_ui"] = s.has_ui;
  j["has_native"] = s.has_native;
  j["sandbox"] = s.sandbox;
  j["platforms"] = json::Json::array();
  for (const auto& p : s.platforms) j["platforms"].push_back(p);
  if (s.development) j["development"] = true;
  return j;
}

// These factories set only the fields their kind uses; the others stay empty, and message() reads
// them according to kind.
RegistryError RegistryError::root_missing(fs::path path) {
  return {.kind = Kind::root_missing, .path = std::move(path)};
}
RegistryError RegistryError::root_unreadable(fs::path path, std::string detail) {
  return {.kind = Kind::root_unreadable, .path = std::move(path), .detail = std::move(detail)};
}
RegistryError RegistryError::manifest_unparsable(fs::path path, std::string detail) {
  return {.kind = Kind::manifest_unparsable, .path = std::move(path), .detail = std::move(detail)};
}
RegistryError RegistryError::page_missing(std::string eid, fs::path path) {
  return {.kind = Kind::page_missing, .eid = std::move(eid), .path = std::move(path)};
}
RegistryError RegistryError::file_unreadable(fs::path path, std::string detail) {
  return {.kind = Kind::file_unreadable, .path = std::move(path), .detail = std::move(detail)};
}
RegistryError RegistryError::config_not_serializable(std::string detail) {
  return {.kind = Kind::config_not_serializable, .detail = std::move(detail)};
}
RegistryError RegistryError::not_registered(std::string eid) {
  return {.kind = Kind::not_registered, .eid = std::move(eid)};
}
RegistryError RegistryError::platform_unsupported(std::string eid, std::string platform,
                                                  std::vector<std::string> declared) {
  return {.kind = Kind::platform_unsupported,
          .eid = std::move(eid),
          .platform = std::move(platform),
          .declared = std::move(declared)};
}

std::string RegistryError::message() const {
  const std::string shown = platform::display(path);
  switch (kind) {
    case Kind::root_missing:
      return fmt::format("extensions root `{}` does not exist", shown);
    case Kind::root_unreadable:
      return fmt::format("failed to read extensions root `{}`: {}", shown, detail);
    case Kind::manifest_unparsable:
      return fmt::format("failed to parse manifest `{}`: {}", shown, detail);
    case Kind::page_missing:
      // The path is empty when the caller had no page path to name; the message then shows an
      // empty pair of backticks.
      return fmt::format("extension `{}` declared ui.entry `{}` which does not exist on disk", eid,
                         path.empty() ? std::string() : shown);
    case Kind::file_unreadable:
      return fmt::format("failed to read `{}`: {}", shown, detail);
    case Kind::config_not_serializable:
      return fmt::format("failed to serialize shell config: {}", detail);
    case Kind::not_registered:
      return fmt::format("no extension registered with id `{}`", eid);
    case Kind::platform_unsupported: {
      std::string list;
      for (const auto& entry : declared) {
        // The separator goes in before every entry but the first, so a and b give "a", "b" with no
        // trailing comma.
        if (!list.empty()) list += ", ";
        list += registry::quoted(entry);
      }
      return fmt::format("extension `{}` does not support platform `{}` (declared: [{}])", eid,
                         platform, list);
    }
  }
  // Each enumerator returns inside the switch, so this is reached only when kind holds a value
  // outside the enum.
  return "registry error";
}


namespace {

// Follows symbolic links, so a link whose target is gone counts as absent. The error code only
// keeps the call from throwing; callers get a plain yes or no.
bool metadata_readable(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
}

// Reads a whole file that must be UTF-8 text; the error is the system's text. A
// `meta.json` is read only up to its size limit.
Result<std::string> read_text(const fs::path& p) {
  auto text = p.filename() == "meta.json" ? read_meta_file(p) : platform::read_file(p);
  if (text && !platform::is_valid_utf8(*text)) {
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  return text;
}

// True for a relative path with no ".." part: joined to a directory it stays inside it.
bool stays_inside(const fs::path& rel) {
  // An empty path is refused because joining it would name the directory itself. The root tests
  // matter on Windows, where "C:x" and "\x" are not absolute yet still leave the directory they
  // are joined to.
  if (rel.empty() || rel.is_absolute() || rel.has_root_name() || rel.has_root_directory())
    return false;
  // Whole components are compared, so "a/../b" is refused although it would end up inside, while
  // "a..b" is an ordinary name and passes.
  return std::none_of(rel.begin(), rel.end(), [](const fs::path& part) { return part == ".."; });
}

// One extension directory into a record, or the error that skips it (nullopt with no
// error: skipped silently).
struct Skip {
  std::optional<RegistryError> error;
  std::string reason;  // for skips that are not registry errors
};

std::expected<ExtensionRecord, Skip> read_extension(const fs::path& dir) {
  const fs::path meta_path = dir / "meta.json";
  // A directory without a meta.json is not treated as an extension at all, so the empty Skip makes
  // discover pass over it without a warning.
  if (!metadata_readable(meta_path)) return std::unexpected(Skip{});
  // This form is recognised by name alone, so it is settled before the file is read. The backup
  // form has to wait for the manifest's eid.
  if (is_staging_form(dir.filename().string())) {
    return std::unexpected(Skip{std::nullopt, "leftover of an interrupted install"});
  }

  auto text = read_text(meta_path);
  if (!text) {
    return std::unexpected(Skip{
        RegistryError::file_unreadable(meta_path, text.error()),
        {}});
  }
  auto manifest = parse_manifest(*text);
  if (!manifest) {
    return std::unexpected(
        Skip{RegistryError::manifest_unparsable(meta_path, manifest.error()),
             {}});
  }
  Manifest& m = *manifest;
  // An eid that could not have been installed (a control character, outer blanks, the
  // installer's own names) never becomes an extension, even when placed by hand.
  if (auto ok = check_path_segment("eid", m.eid); !ok) {
    return std::unexpected(Skip{
        RegistryError::manifest_unparsable(meta_path, ok.error()),
        {}});
  }
  // Needs the parsed eid: "x.bak-17" is a leftover only when its manifest says "x". With another
  // eid, the directory goes on as an ordinary extension.
  if (is_install_leftover(dir, m.eid)) {
    return std::unexpected(Skip{std::nullopt, "leftover of an interrupted install"});
  }

  // A mismatch is possible only when the list is present and not empty, which is why m.platforms
  // can be dereferenced for the error.
  if (!platform_matches(m.platforms)) {
    return std::unexpected(Skip{RegistryError::platform_unsupported(
                                     m.eid, std::string(platform::kPlatformName), *m.platforms),
                                {}});
  }

  ExtensionRecord record;
  record.eid = m.eid;
  std::error_code link_ec;
  // Looks at the link itself and not its target. If the query fails the result is false, and the
  // extension counts as an ordinary one.
  record.development = std::filesystem::is_symlink(dir, link_ec);
  record.version = m.version;
  record.platforms = m.platforms.value_or(std::vector<std::string>{});
  // Name and description are moved because nothing below reads them again. The eid above is
  // copied, since later errors and warnings still use it.
  record.name = std::move(m.name);
  record.description = std::move(m.description);

  if (m.ui) {
    // Joining an absolute entry discards dir, so "/x" gives "/x"; the check below therefore tests
    // the entry as written and not this joined path.
    const fs::path entry = dir / m.ui->entry;
    // The page must lie inside the extension's directory: an absolute entry or one that
    // climbs out with ".." would let a package hand another file to the page.
    if (!stays_inside(fs::path(m.ui->entry)) || !metadata_readable(entry)) {
      return std::unexpected(
          Skip{RegistryError::page_missing(m.eid, entry), {}});
    }
    record.has_ui = true;
    record.ui_entry = entry;
    record.sandbox = m.ui->sandbox;
  }

  const fs::path icon_path = dir / "icon.svg";
  // The icon is optional, but one that exists and can't be read, or isn't UTF-8, drops the whole
  // extension.
  if (metadata_readable(icon_path)) {
    auto icon = read_text(icon_path);
    if (!icon) {
      return std::unexpected(Skip{
          RegistryError::file_unreadable(icon_path, icon.error()),
          {}});
    }
    record.icon = std::move(*icon);
  }

  if (m.capabilities) {
    for (const auto& cap : m.capabilities->provides) {
      // A capability meant for other platforms is normal, so it is passed over without a warning.
      if (!platform_matches(cap.platform)) continue;
      // Only composed here; the disk is not touched until lib has passed the check below. The
      // suffix is appended to the bare name, and no prefix is added.
      const fs::path lib_path =
          dir / "native" / platform::kNativeDir / (cap.lib + std::string(platform::kLibSuffix));
      // `lib` is a bare file name; anything that would reach another directory is refused.
      if (!check_path_segment("lib", cap.lib)) {
        log::warn(fmt::format("extensions: {}: capability `{}` lib {} is not a plain file name",
                              m.eid, cap.id, quoted(cap.lib)));
        continue;
      }
      // A missing library costs only this capability. The extension itself stays, unlike with a
      // missing page.
      if (!metadata_readable(lib_path)) {
        log::warn(fmt::format("extensions: {}: capability `{}` lib not found at {}", m.eid, cap.id,
                              platform::display(lib_path)));
        continue;
      }
      record.capabilities.push_back(CapabilityLib{cap.id, lib_path, cap.abi});
    }
  }
  // Counts what was kept and not what was declared: if every capability was passed over, the
  // extension reports no native part.
  record.has_native = !record.capabilities.empty();
  return record;
}

}  // namespace


std::expected<Registry, RegistryError> discover() {
  const fs::path root = extensions_root(platform::data_root());
  // Tested ahead of the listing so that an absent root gets its own error kind, apart from one
  // that exists but can't be opened.
  if (!metadata_readable(root)) {
    return std::unexpected(RegistryError::root_missing(root));
  }
  std::error_code ec;
  fs::directory_iterator listing(root, ec);
  if (ec) {
    return std::unexpected(RegistryError::root_unreadable(root, platform::system_error_text(ec.value())));
  }
  // Directory iteration has no defined order, so the records are gathered first and sorted once at
  // the end.
  std::vector<ExtensionRecord> records;
  for (; listing != fs::directory_iterator(); listing.increment(ec)) {
    if (ec) break;
    const fs::path dir = listing->path();
    std::error_code status_ec;
    // Follows links, so a linked development directory is accepted like a real one. Stray files in
    // the root are ignored without a warning.
    if (!fs::is_directory(fs::status(dir, status_ec))) continue;
    auto record = read_extension(dir);
    if (record) {
      records.push_back(std::move(*record));
      continue;
    }
    const Skip& skip = record.error();
    if (skip.error) {
      log::warn(fmt::format("extensions: skipping {}: {}", platform::display(dir),
                            skip.error->message()));
    } else if (!skip.reason.empty()) {
      log::warn(fmt::format("extensions: skipping {}: {}", platform::display(dir), skip.reason));
    }
  }
  // Byte order (char_traits<char> compares as unsigned bytes); stable for equal eids.
  std::stable_sort(
      records.begin(), records.end(),
      [](const ExtensionRecord& a, const ExtensionRecord& b) { return a.eid < b.eid; });
  return Registry(root, std::move(records));
}

Registry load_registry() {
  auto found = discover();
  if (!found) {
    log::error(fmt::format("extension discovery: {}. Starting with empty registry.",
                           found.error().message()));
    // From here on found holds a value on both paths, which the size and the dereference below
    // rely on.
    found = Registry(extensions_root(platform::data_root()), {});
  }
  log::info(fmt::format("discovered {} extension(s)", found->size()));
  return std::move(*found);
}

}  // namespace veldra::registry

namespace veldra {

Registry::Registry(std::filesystem::path root, std::vector<registry::ExtensionRecord> records)
    : root_(std::move(root)), records_(std::move(records)) {}

// The mutex can't be moved, so the new object starts with its own. The members are assigned in the
// body because an initializer list would read the other object before its lock is taken. No other
// thread can know this object yet, so its own mutex stays free.
Registry::Registry(Registry&& other) noexcept {
  std::unique_lock lock(other.mutex_);
  root_ = std::move(other.root_);
  records_ = std::move(other.records_);
}

Registry& Registry::operator=(Registry&& other) noexcept {
  // Without this test, self-assignment would try to lock the same mutex twice.
  if (this == &other) return *this;
  // Takes both mutexes exclusively with deadlock avoidance, so two threads assigning a pair of
  // registries in opposite directions can't block each other.
  std::scoped_lock lock(mutex_, other.mutex_);
  root_ = std::move(other.root_);
  records_ = std::move(other.records_);
  return *this;
}

std::filesystem::path Registry::root() const {
  std::shared_lock lock(mutex_);
  return root_;
}

size_t Registry::size() const {
  std::shared_lock lock(mutex_);
  return records_.size();
}

std::vector<registry::ExtensionSummary> Registry::summaries() const {
  std::shared_lock lock(mutex_);
  std::vector<registry::ExtensionSummary> out;
  out.reserve(records_.size());
  // Everything is copied while the lock is held, so the caller can convert the result to JSON
  // without blocking a writer.
  for (const auto& r : records_) out.push_back(registry::summarize(r));
  return out;
}

std::expected<registry::ExtensionRecord, registry::RegistryError> Registry::find_extension(
    std::string_view eid) const {
  std::shared_lock lock(mutex_);
  // A linear scan. If two directories carry the same eid, both are in the list, and the stable
  // sort leaves the one listed first on disk in front, so that one is found.
  for (const auto& r : records_) {
    if (r.eid == eid) return r;
  }
  return std::unexpected(registry::RegistryError::not_registered(std::string(eid)));
}

}  // namespace veldra
