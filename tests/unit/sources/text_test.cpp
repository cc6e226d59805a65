// Percent-encoding of the values that go into market URLs, and trailing slashes.
#include "sources/text.h"

#include <gtest/gtest.h>

namespace veldra::sources {
namespace {

// Encoding works byte by byte, so one two-byte UTF-8 letter becomes two escapes. The percent sign
// is escaped too, so encoding a value twice changes it again.
TEST(PercentEncode, KeepsUnreservedAndEncodesEveryOtherByte) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"two words", "two%20words"},
      {"\xC3\xBC", "%C3%BC"},  // ü
      {"a/b?c=d&e#f", "a%2Fb%3Fc%3Dd%26e%23f"},
      {"100%", "100%25"},
      {"+", "%2B"},
      {std::string("\x00\x7F\xFF", 3), "%00%7F%FF"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_encode(in), out) << in;
}

TEST(StripTrailingSlashes, RemovesEverySlashAtTheEnd) {
  EXPECT_EQ(strip_trailing_slashes("http://h///"), "http://h");
  EXPECT_EQ(strip_trailing_slashes("http://h/a"), "http://h/a");
  // No first slash is spared, so input made of slashes alone ends up empty.
  EXPECT_EQ(strip_trailing_slashes("///"), "");
}

}  // namespace
}  // namespace veldra::sources
