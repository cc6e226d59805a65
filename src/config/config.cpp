/*
 * Loads and saves the shell configuration, and single values in the same JSON file. Loading is
 * strict and yields a typed record or an error; writing works on the raw top-level object, so keys
 * outside the record survive. Both writers go through `update_config_file`, which keeps a copy of
 * a file that does not load before replacing it. The sequence of reading, changing and writing
 * takes no lock here.
 */
#include "config/config.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <system_error>

#include "log/log.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/result.h"

namespace veldra::config {
namespace fs = std::filesystem;

void LanguageEntry::read_fields(json::RecordReader& r) {
  r.required("name", name);
  r.required("code", code);
}

void SourceEntry::read_fields(json::RecordReader& r) {
  r.required("rid", rid);
  r.defaulted("name", name);
  r.required("url", url);
}

// No key is required at this level, so `{}` loads; the entries inside `languages` and `sources` do
// have required keys, and one without them fails the whole load.
void ShellConfig::read_fields(json::RecordReader& r) {
  r.defaulted("version", version);
  r.defaulted("extensions", extensions);
  r.optional("home", home);
  r.defaulted("log_level", log_level);
  r.defaulted("languages", languages);
  r.defaulted("sources", sources);
}

// Version and log level are set explicitly, so the result does not depend on the initial values
// the members declare.
ShellConfig ShellConfig::empty() {
  ShellConfig c;
  c.version = 0;
  c.log_level.clear();
  return c;
}

json::Json to_json(const LanguageEntry& entry) {
  json::Json j = json::Json::object();
  j["name"] = entry.name;
  j["code"] = entry.code;
  return j;
}

json::Json to_json(const SourceEntry& entry) {
  json::Json j = json::Json::object();
  j["rid"] = entry.rid;
  j["name"] = json::Json::object();
  for (const auto& [code, text] : entry.name) j["name"][code] = text;
  j["url"] = entry.url;
  return j;
}

// Each key is written even when its value is empty, which `save_shell_config` relies on: a cleared
// list or an unset `home` replaces the old value in the file instead of leaving it.
json::Json to_json(const ShellConfig& config) {
  json::Json j = json::Json::object();
  j["version"] = config.version;
  j["extensions"] = json::Json::array();
  for (const auto& eid : config.extensions) j["extensions"].push_back(eid);
  j["home"] = config.home ? json::Json(*config.home) : json::Json(nullptr);
  j["log_level"] = config.log_level;
  j["languages"] = json::Json::array();
  for (const auto& l : config.languages) j["languages"].push_back(to_json(l));
  j["sources"] = json::Json::array();
  for (const auto& s : config.sources) j["sources"].push_back(to_json(s));
  return j;
}


Result<ShellConfig> load_shell_config(const fs::path& data_root) {
  const fs::path file = config_path(data_root);
  std::error_code exists_ec;
  // A missing file is a normal first start, not an error.
  if (!fs::exists(file, exists_ec)) return ShellConfig::empty();
  auto text = platform::read_file(file);
  if (!text) {
    return std::unexpected(
        fmt::format("failed to read `{}`: {}", platform::display(file), text.error()));
  }
  // The file is read as text: bytes that are not UTF-8 are a read error, not a parse error.
  if (!platform::is_valid_utf8(*text)) {
    return std::unexpected(fmt::format("failed to read `{}`: stream did not contain valid UTF-8",
                                       platform::display(file)));
  }
  auto config = json::read_record<ShellConfig>(*text);
  if (!config) {
    return std::unexpected(
        fmt::format("failed to parse manifest `{}`: {}", platform::display(file), config.error()));
  }
  return config;
}

// Returns no path when the file loads or is missing, the copy's path when a broken file was kept,
// and an error when it could not be kept; on an error the caller must not overwrite the file.
Result<std::optional<fs::path>> keep_broken_config(const fs::path& data_root) {
  const fs::path file = config_path(data_root);
  auto loaded = load_shell_config(data_root);
  if (loaded) return std::optional<fs::path>{};
  // The copy is taken from the bytes just read, so it holds what failed to load.
  auto bytes = platform::read_file(file);
  if (!bytes) {
    return std::unexpected(fmt::format("not replacing `{}`, which cannot be read: {}",
                                       platform::display(file), bytes.error()));
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  fs::path copy = file;
  copy += fmt::format(".broken-{}", seconds);
  std::error_code ec;
  // Looks for a free name so that an earlier copy is not overwritten: with 1000 seconds the names
  // tried are `.broken-1000`, `.broken-1000-2`, `.broken-1000-3`.
  for (int n = 2; fs::exists(copy, ec); ++n) {
    copy = file;
    copy += fmt::format(".broken-{}-{}", seconds, n);
  }
  if (auto written = platform::write_file_atomic(copy, *bytes); !written) {
    return std::unexpected(fmt::format("not replacing `{}`: its copy `{}` could not be written: {}",
                                       platform::display(file), platform::display(copy),
                                       written.error()));
  }
  log::warn(fmt::format("shell config: `{}` did not load ({}); kept it as `{}` before replacing it",
                        platform::display(file), loaded.error(), platform::display(copy)));
  return std::optional<fs::path>{copy};
}

namespace {

// The file's top-level object, or an empty object when it is missing or not an object.
json::Json existing_object(const fs::path& file) {
  auto text = platform::read_file(file);
  if (!text) return json::Json::object();
  auto value = json::parse(*text);
  if (!value || value->kind != json::Value::Kind::object) return json::Json::object();
  return json::to_json(*value);
}

// The one way config.json is written: its folder made, a file that does not load kept
// aside first, then `change` applied to the file's top-level object and the result
// written atomically.
Result<> update_config_file(const fs::path& data_root,
                            const std::function<void(json::Json&)>& change) {
  const fs::path dir = storages_dir(data_root);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return std::unexpected(fmt::format("failed to read `{}`: {}", platform::display(dir),
                                       platform::system_error_text(ec.value())));
  }
  const fs::path file = config_path(data_root);
  // Must come before the read and the write below: `existing_object` turns an unparsable file into
  // an empty object, and the write would then discard its contents without a copy.
  if (auto kept = keep_broken_config(data_root); !kept) return std::unexpected(kept.error());
  json::Json all = existing_object(file);
  change(all);
  if (auto written = platform::write_file_atomic(file, json::pretty(all)); !written) {
    return std::unexpected(
        fmt::format("failed to read `{}`: {}", platform::display(file), written.error()));
  }
  return {};
}

}  // namespace

// A missing file, an unparsable one and an absent key all give no value; a key stored as null
// gives a JSON null instead.
std::optional<json::Json> read_config_value(const fs::path& data_root, std::string_view key) {
  json::Json all = existing_object(config_path(data_root));
  auto it = all.find(std::string(key));
  if (it == all.end()) return std::nullopt;
  return *it;
}

Result<> write_config_value(const fs::path& data_root, std::string_view key,
                            const json::Json& value) {
  return update_config_file(data_root, [&](json::Json& all) {
    // Null removes the key, so a later `read_config_value` finds nothing rather than a null.
    if (value.is_null())
      all.erase(std::string(key));
    else
      all[std::string(key)] = value;
  });
}

Result<> save_shell_config(const fs::path& data_root, const ShellConfig& config) {
  // Keys this record does not know (settings of other parts, of newer versions) are kept
  // as they are; the record's own keys take its values.
  const json::Json known = to_json(config);
  return update_config_file(data_root, [&](json::Json& all) {
    // With `{"x": 1, "version": 3}` in the file and version 4 in the record, `x` stays 1 and
    // `version` becomes 4. Lists are replaced whole, not merged.
    for (const auto& [key, value] : known.items()) all[key] = value;
  });
}

}  // namespace veldra::config
