#include "config/config.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "commands/command_table.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/paths.h"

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

void ShellConfig::read_fields(json::RecordReader& r) {
  r.defaulted("version", version);
  r.defaulted("extensions", extensions);
  r.optional("home", home);
  r.defaulted("log_level", log_level);
  r.defaulted("languages", languages);
  r.defaulted("sources", sources);
}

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

fs::path storages_dir(const fs::path& data_root) {
  return data_root / "storages";
}
fs::path config_path(const fs::path& data_root) {
  return storages_dir(data_root) / "config.json";
}

std::expected<ShellConfig, std::string> load_shell_config(const fs::path& data_root) {
  const fs::path file = config_path(data_root);
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return ShellConfig::empty();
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

std::expected<std::optional<fs::path>, std::string> keep_broken_config(const fs::path& data_root) {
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

std::expected<void, std::string> save_shell_config(const fs::path& data_root,
                                                   const ShellConfig& config) {
  const fs::path dir = storages_dir(data_root);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return std::unexpected(fmt::format("failed to read `{}`: {}", platform::display(dir),
                                       platform::system_error_text(ec.value())));
  }
  const fs::path file = config_path(data_root);
  if (auto kept = keep_broken_config(data_root); !kept) return std::unexpected(kept.error());
  if (auto written = platform::write_file_atomic(file, json::pretty(to_json(config))); !written) {
    return std::unexpected(
        fmt::format("failed to read `{}`: {}", platform::display(file), written.error()));
  }
  return {};
}

namespace {

commands::Result read_shell_config_command(const commands::Args&, commands::Context&) {
  auto config = load_shell_config(platform::data_root());
  if (!config) return std::unexpected(config.error());
  return to_json(*config);
}

commands::Result write_shell_config_command(const commands::Args& args, commands::Context&) {
  // The argument is read with the file's rules; a malformed record is an argument error,
  // reported before anything is written or logged.
  auto config = json::read_json_record<ShellConfig>(args.json("config"));
  if (!config) {
    return std::unexpected(commands::invalid_args("write_shell_config", "config", config.error()));
  }
  if (auto saved = save_shell_config(platform::data_root(), *config); !saved) {
    log::error("write shell config failed: " + saved.error());
    return std::unexpected(saved.error());
  }
  log::info(fmt::format("shell config written ({} extension(s), home={})",
                        config->extensions.size(),
                        config->home ? *config->home : std::string("<none>")));
  return json::Json(nullptr);
}

}  // namespace

void install_config_commands(commands::CommandTable& table) {
  table.set_handler("read_shell_config", read_shell_config_command);
  table.set_handler("write_shell_config", write_shell_config_command);
}

}  // namespace veldra::config
