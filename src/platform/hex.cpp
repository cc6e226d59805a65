/*
 * Turns bytes into hex digits and back: append_hex does one byte and hex_value one digit, and
 * hex_lower and hex_decode loop over them.
 */
#include "platform/hex.h"

namespace veldra::platform {

void append_hex(std::string& out, unsigned char byte, HexCase letters) {
  const char* digits = letters == HexCase::upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // Byte 0x2F splits into 2 and 15, giving "2f".
  out += digits[byte >> 4];
  out += digits[byte & 0xF];
}

std::string hex_lower(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) append_hex(out, b);
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_value(text[i]);
    const int low = hex_value(text[i + 1]);
    // One bad digit rejects the whole text, including what was already decoded.
    if (high < 0 || low < 0) return std::nullopt;
    // "2f" joins as 2 << 4 | 15 = 47.
    out += static_cast<char>(high << 4 | low);
  }
  return out;
}

}  // namespace veldra::platform
