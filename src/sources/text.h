#pragma once
// Text helpers of the market code: encoding URL query values and quoting market answers.
// (User input is trimmed with platform::trim_white_space.)
#include <string>
#include <string_view>

namespace veldra::sources {

// Keeps ASCII letters, digits, "-", ".", "_" and "~"; writes every other byte of the
// text as "%" and two upper-case hexadecimal digits. Empty text encodes to nothing.
std::string percent_encode(std::string_view text);

// What an error answer of a market says: "market answered <status>: <first line>", the
// line (before the first CR or LF) cut to 200 bytes with control characters escaped.
std::string market_answered(long status, std::string_view body);

// The text without any "/" at its end.
std::string_view strip_trailing_slashes(std::string_view text);

}  // namespace veldra::sources
