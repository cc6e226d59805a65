#pragma once
// UTF-8 in one place: decoding, validation, repair and Unicode white space. (Crossings
// between file system paths and UTF-8 text go through path_to_utf8/path_from_utf8 in
// platform/paths.h, which differ per system.)
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace veldra::platform {

// Decodes the well-formed UTF-8 sequence at s[i] into `cp` and answers its length; 0 when
// the bytes there are not one (a stray continuation byte, a truncated sequence, an
// overlong form such as C0 A0, a surrogate, or a value above U+10FFFF).
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp);

bool is_valid_utf8(std::string_view bytes);
// Replaces each byte that starts no well-formed sequence with U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Unicode's White_Space property (ASCII blanks and controls 9-13, U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_space(char32_t cp);
// `text` without Unicode white space at either end. Invalid UTF-8 is never white space.
std::string_view trim_white_space(std::string_view text);

}  // namespace veldra::platform
