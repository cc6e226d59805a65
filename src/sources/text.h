#pragma once
// Text helpers of the market code: trimming user input and encoding URL query values.
#include <string>
#include <string_view>

namespace veldra::sources {

// Removes leading and trailing Unicode white space (the White_Space property: ASCII
// blanks and controls 9-13, U+0085, U+00A0, U+2000-U+200A, U+3000 and the rest).
// Invalid UTF-8 is never white space.
std::string_view trim_space(std::string_view text);

// Keeps ASCII letters, digits, "-", ".", "_" and "~"; writes every other byte of the
// text as "%" and two upper-case hexadecimal digits. Empty text encodes to nothing.
std::string percent_encode(std::string_view text);

// What an error answer of a market says: "market answered <status>: <first line>", the
// line (before the first CR or LF) cut to 200 bytes with control characters escaped.
std::string market_answered(long status, std::string_view body);

// The text without any "/" at its end.
std::string_view strip_trailing_slashes(std::string_view text);

}  // namespace veldra::sources
