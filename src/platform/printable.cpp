/*
 * Escapes text for display in two tiers: printable ASCII is copied whole, and other text is walked
 * code point by code point. Invalid UTF-8 is repaired first, because the walk relies on valid
 * input. is_printable() applies the same tests without building a string.
 */
#include "platform/printable.h"

#include <fmt/format.h>

#include "platform/utf8.h"

namespace veldra::platform {
namespace {

// The code point at `i` of valid UTF-8 text; `length` receives its byte count.
char32_t decode(std::string_view s, size_t i, size_t& length) {
  char32_t cp = 0;
  length = decode_utf8(s, i, cp);
  return cp;
}

// Plain ASCII without controls, quotes or backslashes: the common case, copied as is.
bool plain_ascii(std::string_view text, bool escape_quotes) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up also leave the fast path, since they may belong to a C1 control or to
    // invalid UTF-8.
    if (u < 0x20 || u >= 0x7F) return false;
    if (escape_quotes && (c == '"' || c == '\\')) return false;
  }
  return true;
}

void append_valid(std::string& out, std::string_view value, bool escape_quotes) {
  // decode() sets `length` before the loop step uses it, so the walk advances by whole code
  // points.
  for (size_t i = 0, length = 1; i < value.size(); i += length) {
    const char32_t cp = decode(value, i, length);
    switch (cp) {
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
      case '"':
      case '\\':
        if (escape_quotes) out += '\\';
        out += static_cast<char>(cp);
        break;
      default:
        if (is_control(cp))
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
        else
          out.append(value, i, length);
    }
  }
}

}  // namespace

void append_escaped(std::string& out, std::string_view text, bool escape_quotes) {
  if (plain_ascii(text, escape_quotes)) {
    out.append(text);
    return;
  }
  if (is_valid_utf8(text)) {
    append_valid(out, text, escape_quotes);
    return;
  }
  // The repaired copy is a temporary that lives until this call returns, long enough for the view
  // of it.
  append_valid(out, to_valid_utf8(text), escape_quotes);
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

bool is_printable(std::string_view text) {
  // Quotes and backslashes do not count here, because printable() leaves them unescaped.
  if (plain_ascii(text, false)) return true;
  if (!is_valid_utf8(text)) return false;
  for (size_t i = 0, length = 1; i < text.size(); i += length)
    if (is_control(decode(text, i, length))) return false;
  return true;
}

}  // namespace veldra::platform
