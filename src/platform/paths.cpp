#include "platform/paths.h"

#include <mutex>
#include <optional>

namespace veldra::platform {
namespace {

std::mutex g_override_mutex;
std::optional<std::filesystem::path> g_override;

std::optional<std::filesystem::path> current_override() {
  std::lock_guard lock(g_override_mutex);
  return g_override;
}

// Length of the UTF-8 sequence starting at s[i], or 0 when it is invalid.
size_t utf8_sequence_length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return len;
}

}  // namespace

// The test override of program_root(), used by the system's own program_root().
std::optional<std::filesystem::path> program_root_override() { return current_override(); }

std::filesystem::path data_root() { return program_root(); }

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    size_t n = utf8_sequence_length(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t n = utf8_sequence_length(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string display(const std::filesystem::path& p) { return to_valid_utf8(path_to_utf8(p)); }

DataRootOverride::DataRootOverride(std::filesystem::path root) {
  std::lock_guard lock(g_override_mutex);
  previous_ = g_override.value_or(std::filesystem::path{});
  g_override = std::move(root);
}

DataRootOverride::~DataRootOverride() {
  std::lock_guard lock(g_override_mutex);
  if (previous_.empty())
    g_override.reset();
  else
    g_override = previous_;
}

}  // namespace veldra::platform
