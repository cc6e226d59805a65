/*
 * Builds the text the market code puts into URLs and error messages. The functions share no state,
 * and strip_trailing_slashes returns a view into the caller's buffer.
 */
#include "sources/text.h"

#include <fmt/format.h>

#include "platform/hex.h"
#include "platform/printable.h"

namespace veldra::sources {
std::string percent_encode(std::string_view text) {
  std::string out;
  // Three bytes for each input byte is the worst case: "a b" needs 5 of its 9.
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      platform::append_hex(out, c, platform::HexCase::upper);
    }
  }
  return out;
}

std::string_view strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

std::string market_answered(long status, std::string_view body) {
  // Without a line break find_first_of gives npos, and substr takes the whole body.
  std::string_view line = body.substr(0, body.find_first_of("\r\n"));
  constexpr size_t kMax = 200;
  // Measured before escaping, so the shown text can exceed 200 bytes.
  const bool cut = line.size() > kMax;
  std::string shown = platform::printable(line.substr(0, kMax));
  if (cut) shown += "...";
  return fmt::format("market answered {}: {}", status, shown);
}

}  // namespace veldra::sources
