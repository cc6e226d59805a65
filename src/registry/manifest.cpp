#include "registry/manifest.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/files.h"
#include "platform/paths.h"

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

namespace {

// Decodes the code point at `i` of valid UTF-8 text and its length in bytes.
uint32_t decode(std::string_view s, size_t i, size_t& length) {
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k])); };
  uint32_t b0 = b(0);
  if (b0 < 0x80) {
    length = 1;
    return b0;
  }
  if (b0 < 0xE0) {
    length = 2;
    return ((b0 & 0x1F) << 6) | (b(1) & 0x3F);
  }
  if (b0 < 0xF0) {
    length = 3;
    return ((b0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  }
  length = 4;
  return ((b0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

}  // namespace

std::string quoted(std::string_view raw) {
  // Invalid UTF-8 is shown as U+FFFD, as paths are displayed.
  const std::string value = platform::to_valid_utf8(raw);
  std::string out = "\"";
  out.reserve(value.size() + 2);
  for (size_t i = 0, length = 1; i < value.size(); i += length) {
    uint32_t cp = decode(value, i, length);
    switch (cp) {
      case '"':
      case '\\':
        out += '\\';
        out += static_cast<char>(cp);
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", cp);
        } else {
          out.append(value, i, length);
        }
    }
  }
  out += '"';
  return out;
}

std::expected<void, std::string> check_path_segment(std::string_view kind, std::string_view value) {
  bool bad = value.empty() || value == "." || value == ".." ||
             value.find_first_of("/\\") != std::string_view::npos;
  if (bad) return std::unexpected(fmt::format("invalid {}: {}", kind, registry::quoted(value)));
  return {};
}

bool platform_matches(const std::optional<std::vector<std::string>>& platforms) {
  if (!platforms || platforms->empty()) return true;
  return std::find(platforms->begin(), platforms->end(), platform::kPlatformName) !=
         platforms->end();
}

std::expected<OpkMeta, std::string> parse_opk_meta(std::string_view bytes) {
  auto meta = json::read_record<OpkMeta>(bytes);
  if (!meta) return std::unexpected("parse meta.json: " + meta.error());
  if (!check_path_segment("eid", meta->eid)) {
    return std::unexpected("invalid eid in meta.json: " + registry::quoted(meta->eid));
  }
  return meta;
}

std::expected<Manifest, std::string> parse_manifest(std::string_view bytes) {
  return json::read_record<Manifest>(bytes);
}

std::expected<std::string, std::string> read_opk_meta_bytes(const std::filesystem::path& package,
                                                        const zip::Limits& limits) {
  const std::string shown = platform::display(package);
  // Opened here first so that "open" failures carry the system's own text.
  if (int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC); fd < 0)
    return std::unexpected(fmt::format("open {}: {}", shown, platform::system_error_text(errno)));
  else
    ::close(fd);
  auto archive = zip::Reader::open(package, limits);
  if (!archive) return std::unexpected(fmt::format("read zip {}: {}", shown, archive.error()));
  const zip::Entry* entry = archive->find("meta.json");
  if (!entry || entry->is_dir)
    return std::unexpected(fmt::format("{}: missing top-level meta.json", shown));
  auto bytes = archive->read_all(*entry, zip::kMaxMetaBytes);
  if (!bytes) return std::unexpected(fmt::format("read meta.json from {}: {}", shown, bytes.error()));
  return bytes;
}

std::expected<std::string, std::string> read_meta_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (!ec && size > zip::kMaxMetaBytes)
    return std::unexpected(fmt::format("meta.json is larger than {} bytes", zip::kMaxMetaBytes));
  auto text = platform::read_file(path);
  if (text && text->size() > zip::kMaxMetaBytes)
    return std::unexpected(fmt::format("meta.json is larger than {} bytes", zip::kMaxMetaBytes));
  return text;
}

}  // namespace veldra::registry
