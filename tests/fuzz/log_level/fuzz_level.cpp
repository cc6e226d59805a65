// The level-text reader (configuration "logLevel", `set_log_level`, `log_write`) on arbitrary
// bytes. It never crashes; the trim keeps a slice of the text whose cut-off ends are white
// space only; a level other than info comes only
// from one of the level names; padding valid text with white space never changes the level.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "log/log.h"
#include "platform/paths.h"
#include "platform/utf8.h"

namespace {

using veldra::log::Level;

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string_view t = veldra::platform::trim_white_space(text);
  // A slice of the input, not a copy.
  if (!t.empty() && (t.data() < text.data() || t.data() + t.size() > text.data() + text.size()))
    std::abort();
  const size_t front = t.empty() ? 0 : static_cast<size_t>(t.data() - text.data());
  const size_t back = t.empty() ? 0 : text.size() - front - t.size();
  // What was cut off is white space through and through, and nothing more is left to cut.
  if (!veldra::platform::trim_white_space(text.substr(0, front)).empty()) std::abort();
  if (!veldra::platform::trim_white_space(text.substr(text.size() - back)).empty()) std::abort();
  if (veldra::platform::trim_white_space(t) != t) std::abort();

  const Level level = veldra::log::parse_level(text);
  const std::string name = ascii_lower(t);
  const bool known = name == "trace" || name == "debug" || name == "info" || name == "warn" ||
                     name == "warning" || name == "error";
  if (!known && level != Level::info) std::abort();
  if (known) {
    const Level expected = name == "trace"   ? Level::trace
                           : name == "debug" ? Level::debug
                           : name == "info"  ? Level::info
                           : name == "error" ? Level::error
                                             : Level::warn;
    if (level != expected) std::abort();
  }
  if (veldra::log::level_code(level) == 0) std::abort();

  // Padding with ASCII and Unicode white space (U+3000, U+00A0) never changes valid text's level.
  if (veldra::platform::is_valid_utf8(text)) {
    const std::string padded = "\t \xE3\x80\x80" + std::string(text) + "\xC2\xA0\n";
    if (veldra::log::parse_level(padded) != level) std::abort();
  }
  return 0;
}
