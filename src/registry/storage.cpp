// Page modules and per-extension storage files, as the page reaches them through commands.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/files.h"
#include "platform/layout.h"
#include "platform/paths.h"
#include "platform/printable.h"
#include "registry/manifest.h"
#include "registry/registry.h"
#include "platform/result.h"

namespace veldra::registry {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

std::vector<std::string_view> split_rel_path(std::string_view rel) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t sep = rel.find_first_of("/\\", start);
    parts.push_back(rel.substr(start, sep == std::string_view::npos ? sep : sep - start));
    if (sep == std::string_view::npos) return parts;
    start = sep + 1;
  }
}

bool contains_colon(std::string_view part) {
  return part.find(':') != std::string_view::npos;
}

// The eid check of the storage commands: the segment check of every eid used in a path
// (a NUL would end the path early, so "config.json\0" would reach the config file). The
// message shows the eid as given, escaped only when it holds a control character.
Result<> check_storage_eid(std::string_view eid) {
  if (!check_path_segment("eid", eid)) {
    return std::unexpected(fmt::format("invalid eid: {}", platform::printable(eid)));
  }
  return {};
}

std::string invalid_rel_path(std::string_view rel) {
  return fmt::format("invalid rel_path: {}", platform::printable(rel));
}

// A control character (NUL above all) or invalid UTF-8 in a relative path: the system
// would open some other name than the one checked.
bool has_control_or_bad_utf8(std::string_view rel) {
  return !platform::is_printable(rel);
}

bool is_under(const fs::path& p, const fs::path& base) {
  auto [b, q] = std::mismatch(base.begin(), base.end(), p.begin(), p.end());
  return b == base.end();
}

// The file a checked relative path names inside `base`. Refused (nullopt) when one of the
// path's existing components is a symbolic link that leads out of `base` or nowhere: the
// storage of one extension must never reach another file of the system.
std::optional<fs::path> confined_file(const fs::path& base,
                                      const std::vector<std::string_view>& parts) {
  std::error_code ec;
  const fs::path real_base = fs::weakly_canonical(base, ec);
  if (ec) return std::nullopt;
  fs::path file = base;
  bool walking = true;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    file /= platform::path_from_utf8(part);
    if (!walking) continue;
    std::error_code link_ec;
    const fs::file_status st = fs::symlink_status(file, link_ec);
    if (link_ec || !fs::exists(st)) {
      walking = false;  // nothing exists below here, so no link either
      continue;
    }
    if (fs::is_symlink(st)) {
      fs::path target = fs::canonical(file, ec);
      if (ec || !is_under(target, real_base)) return std::nullopt;
    }
  }
  return file;
}

fs::path storage_dir(std::string_view eid) {
  return platform::extension_storage_dir(platform::data_root(), eid);
}

}  // namespace

Result<std::string> read_extension_bundle(const Registry& registry,
                                                              std::string_view id) {
  // The read lock is held while the file is read, so the record cannot change under it.
  return registry.read(
      [&](const std::vector<ExtensionRecord>& records) -> Result<std::string> {
        auto it = std::find_if(records.begin(), records.end(),
                               [&](const auto& r) { return r.eid == id; });
        if (it == records.end()) {
          return std::unexpected(
              RegistryError::not_registered(std::string(id))
                  .message());
        }
        if (!it->ui_entry) {
          return std::unexpected(
              RegistryError::page_missing(std::string(id))
                  .message());
        }
        const fs::path& entry = *it->ui_entry;
        auto text = platform::read_file(entry);
        if (text && !platform::is_valid_utf8(*text)) text = std::unexpected(std::string(kNotUtf8));
        if (!text) {
          return std::unexpected(
              RegistryError::file_unreadable(entry, text.error())
                  .message());
        }
        return std::move(*text);
      });
}

Result<std::optional<std::string>> read_extension_storage(
    std::string_view eid, std::string_view rel_path) {
  if (auto ok = check_storage_eid(eid); !ok) return std::unexpected(ok.error());
  const auto parts = split_rel_path(rel_path);
  if (std::find(parts.begin(), parts.end(), "..") != parts.end()) {
    return std::unexpected(
        fmt::format("rel_path must not contain `..`: {}", platform::printable(rel_path)));
  }
  if (parts.front().empty() || has_control_or_bad_utf8(rel_path) ||
      std::any_of(parts.begin(), parts.end(), contains_colon)) {
    return std::unexpected(invalid_rel_path(rel_path));
  }
  auto file = confined_file(storage_dir(eid), parts);
  if (!file) return std::unexpected(invalid_rel_path(rel_path));

  std::error_code exists_ec;
  if (!fs::exists(*file, exists_ec)) return std::optional<std::string>{};
  auto text = platform::read_file(*file);
  if (text && !platform::is_valid_utf8(*text)) text = std::unexpected(std::string(kNotUtf8));
  if (!text)
    return std::unexpected(fmt::format("read {}: {}", platform::display(*file), text.error()));
  return std::optional<std::string>(std::move(*text));
}

Result<> write_extension_storage(std::string_view eid,
                                                         std::string_view rel_path,
                                                         std::string_view content) {
  if (auto ok = check_storage_eid(eid); !ok) return std::unexpected(ok.error());
  const auto parts = split_rel_path(rel_path);
  bool bad = rel_path.empty() || has_control_or_bad_utf8(rel_path) || std::any_of(parts.begin(), parts.end(), [](std::string_view p) {
               return p.empty() || p == ".." || contains_colon(p);
             });
  if (bad) return std::unexpected(invalid_rel_path(rel_path));
  auto file = confined_file(storage_dir(eid), parts);
  if (!file) return std::unexpected(invalid_rel_path(rel_path));

  const fs::path dir = file->parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return std::unexpected(fmt::format("mkdir {}: {}", platform::display(dir),
                                       platform::system_error_text(ec.value())));
  }
  // Replaced whole through a temporary file: a failed write never leaves half a file.
  if (auto written = platform::write_file_atomic(*file, content); !written) {
    return std::unexpected(fmt::format("write {}: {}", platform::display(*file), written.error()));
  }
  return {};
}

}  // namespace veldra::registry
