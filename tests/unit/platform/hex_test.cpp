/*
 * Checks hex encoding and decoding against each other over all 256 byte values, then at the edges
 * of the accepted digits.
 */
#include "platform/hex.h"

#include <gtest/gtest.h>

namespace veldra::platform {
namespace {

TEST(Hex, BytesAndDigitsRoundTrip) {
  const std::string all = [] {
    std::string s;
    for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
    return s;
  }();
  const std::string text = hex_lower(all);
  ASSERT_EQ(text.size(), 512u);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(text.size() - 8), "fcfdfeff");
  EXPECT_EQ(hex_decode(text), all);
  EXPECT_EQ(hex_lower(""), "");
  EXPECT_EQ(hex_decode(""), "");

  // Appending keeps the text already there; lower case is the default, and 0x0B keeps its leading
  // zero.
  std::string out = "%";
  append_hex(out, 0xAF, HexCase::upper);
  append_hex(out, 0x0B);
  EXPECT_EQ(out, "%AF0b");
}

TEST(Hex, DigitsOfEitherCaseOnly) {
  EXPECT_EQ(hex_decode("aBcD"), std::string("\xab\xcd"));
  // Odd lengths fail, as do the blank, sign and 0x prefix that strtol accepts.
  for (std::string_view bad : {"a", "abc", "0g", "g0", " 0", "0x", "-1", "zz"})
    EXPECT_FALSE(hex_decode(bad)) << bad;
  // Apart from NUL, the rejected characters border the valid ranges: / and :, @ and G, ` and g.
  const std::pair<char, int> digits[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15},
                                         {'g', -1}, {'G', -1}, {'/', -1}, {':', -1},
                                         {'@', -1}, {'`', -1}, {'\0', -1}};
  for (const auto& [c, value] : digits) EXPECT_EQ(hex_value(c), value) << c;
}

}  // namespace
}  // namespace veldra::platform
