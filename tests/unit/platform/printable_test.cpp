/*
 * Checks that control characters become visible escapes and invalid UTF-8 becomes U+FFFD, with
 * is_printable false for just the inputs that change.
 */
#include "platform/printable.h"

#include <gtest/gtest.h>

#include <string>

namespace veldra::platform {
namespace {

TEST(Printable, ControlsAreEscapedAndTextStays) {
  struct Case {
    std::string in, out;
    bool printable;
  };
  // U+009B is two bytes in UTF-8 but gives one escape, while the invalid bytes FF and FE give one
  // U+FFFD each.
  const Case cases[] = {
      {"plain text", "plain text", true},
      {"ünï €", "ünï €", true},
      {"quote \" and \\", "quote \" and \\", true},
      {"a\nb", "a\\nb", false},
      {"a\r\tb", "a\\r\\tb", false},
      {std::string("nul\0x", 5), "nul\\0x", false},
      {"\x1b]0;title\x07", "\\u{1b}]0;title\\u{7}", false},
      {"del\x7f", "del\\u{7f}", false},
      {"csi\u009b2J", "csi\\u{9b}2J", false},
      {"bad\xff\xfe", "bad\uFFFD\uFFFD", false},
      {"", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printable(c.in), c.out) << c.out;
    EXPECT_EQ(is_printable(c.in), c.printable) << c.out;
  }
  // With escape_quotes, quotes and backslashes gain a backslash too; printable leaves both alone.
  std::string quoted;
  append_escaped(quoted, "a\"b\\c\n", /*escape_quotes=*/true);
  EXPECT_EQ(quoted, "a\\\"b\\\\c\\n");
}

}  // namespace
}  // namespace veldra::platform
