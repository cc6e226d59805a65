// The text forms of keys and digests, shared by every system's signature backend.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "platform/hex.h"
#include "platform/signature.h"

namespace veldra::platform {
namespace {

// A character's position is its 6-bit value; base64_value() is the inverse and must agree with
// this order.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for anything outside the alphabet, '=' included, which is how misplaced padding gets
// refused. 'b' gives 27.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex();
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // The exact final size, rounding up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t group = 0;
    for (size_t k = 0; k < 3; ++k)
      group = group << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    // n bytes fill n + 1 characters and the rest is padding. "M" (0x4D) makes the group 0x4D0000,
    // whose first two values are 19 and 16, so the result is "TQ==".
    for (size_t k = 0; k < 4; ++k)
      out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  // Groups of four; "=" only as the last one or two characters of the text.
  if (text.size() % 4 != 0) return std::nullopt;
  // Counts two at most, so a third '=' stays in the text and fails the lookup below. Empty text
  // decodes to an empty string.
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t group = 0;
  for (size_t i = 0; i < text.size() - pad; ++i) {
    const int v = base64_value(text[i]);
    if (v < 0) return std::nullopt;
    group = group << 6 | static_cast<uint32_t>(v);
    // Four characters have filled 24 bits, which are three whole bytes.
    if (i % 4 == 3) {
      out += static_cast<char>(group >> 16);
      out += static_cast<char>(group >> 8 & 0xFF);
      out += static_cast<char>(group & 0xFF);
      group = 0;
    }
  }
  // The last group holds 2 (one "=") or 1 (two "=") bytes; bits beyond them are dropped.
  if (pad == 1) {
    // Three characters hold 18 bits, the lowest two unused: "TWE=" gives 79236, and shifting by 10
    // and by 2 yields 77 and 97, "Ma".
    out += static_cast<char>(group >> 10);
    out += static_cast<char>(group >> 2 & 0xFF);
  } else if (pad == 2) {
    // Two characters hold 12 bits, the lowest four unused: "TQ==" gives 1232, and 1232 >> 4 is 77,
    // "M".
    out += static_cast<char>(group >> 4);
  }
  return out;
}

std::string pem_encode(std::string_view label, std::string_view der) {
  const std::string b64 = base64_encode(der);
  std::string pem = fmt::format("-----BEGIN {}-----\n", label);
  // substr shortens the last line by itself, and empty input leaves no line between the markers.
  for (size_t i = 0; i < b64.size(); i += 64) {
    pem += b64.substr(i, 64);
    pem += '\n';
  }
  pem += fmt::format("-----END {}-----\n", label);
  return pem;
}

// Keeps three outcomes apart: an empty optional for no block, an error for a damaged one, and the
// decoded bytes.
Result<std::optional<std::string>> pem_decode(std::string_view text, std::string_view label) {
  const std::string begin_line = fmt::format("-----BEGIN {}-----", label);
  const std::string end_line = fmt::format("-----END {}-----", label);
  const size_t begin = text.find(begin_line);
  if (begin == std::string_view::npos) return std::optional<std::string>{};
  const size_t body = begin + begin_line.size();
  // Searched from the body onwards, so an end line standing before the begin line is not matched.
  const size_t end = text.find(end_line, body);
  if (end == std::string_view::npos) return std::unexpected("no end line");
  std::string b64;
  // Only line breaks are dropped; a space or a header line inside the block reaches
  // base64_decode() and makes it fail.
  for (char c : text.substr(body, end - body))
    if (c != '\n' && c != '\r') b64 += c;
  auto bytes = base64_decode(b64);
  if (!bytes) return std::unexpected("bad base64");
  return std::optional<std::string>(std::move(*bytes));
}

}  // namespace veldra::platform
