#pragma once
// Hexadecimal digits: digests shown as text, escapes that name a byte ("%2F", "\u00e9"),
// colours written as "#rrggbb".
#include <optional>
#include <string>
#include <string_view>

namespace veldra::platform {

enum class HexCase { lower, upper };

// Appends the two digits of `byte`, high half first.
void append_hex(std::string& out, unsigned char byte, HexCase letters = HexCase::lower);

// Two lowercase digits per byte ("" for no bytes).
std::string hex_lower(std::string_view bytes);

// The value of one digit of either case, or -1 for any other character.
int hex_value(char c);

// The bytes of an even number of digits of either case; nothing for any other text.
std::optional<std::string> hex_decode(std::string_view text);

}  // namespace veldra::platform
