#pragma once
// Outside text made safe to show on one line of a log, a terminal or a message: invalid
// UTF-8 becomes U+FFFD and control characters become visible backslash escapes, so no
// byte from a package, a market or a page can start a line, move a cursor or send a
// terminal escape.
#include <string>
#include <string_view>

namespace veldra::platform {

// True for C0 controls, DEL and C1 controls (U+0080 to U+009F).
constexpr bool is_control(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

// Appends `text` to `out` with line feed, carriage return, tab and NUL written as "\n",
// "\r", "\t" and "\0", every other control as "\u{<hex>}", and invalid UTF-8 as U+FFFD.
// With `escape_quotes`, '"' and '\' get a backslash too (the quoted form of messages).
void append_escaped(std::string& out, std::string_view text, bool escape_quotes = false);

// `text` as append_escaped writes it.
std::string printable(std::string_view text);

// True when `text` is valid UTF-8 without any control character: printable() would
// answer it unchanged.
bool is_printable(std::string_view text);

}  // namespace veldra::platform
