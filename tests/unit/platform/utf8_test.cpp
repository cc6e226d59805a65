// UTF-8 decoding, validation, repair, trimming and the path <-> UTF-8 crossing.
#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/paths.h"
#include "support/temp_root.h"

namespace veldra::platform {
namespace {

TEST(Utf8, DecodesWellFormedSequencesAndRefusesTheRest) {
  struct Case {
    std::string bytes;
    size_t length;  // 0: no sequence
    char32_t cp;
  } cases[] = {
      {"A", 1, U'A'},
      {"\xC3\xA9", 2, 0xE9},
      {"\xE2\x82\xAC", 3, 0x20AC},
      {"\xF0\x9F\x98\x80", 4, 0x1F600},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},  // the last code point
      {"\xF4\x90\x80\x80", 0, 0},         // above U+10FFFF
      {"\xED\xA0\x80", 0, 0},              // a surrogate
      {"\xC0\xA0", 0, 0},                   // an overlong space
      {"\xE0\x80\xA0", 0, 0},              // an overlong space, three bytes
      {"\x80", 0, 0},                        // a stray continuation byte
      {"\xE2\x82", 0, 0},                   // truncated
      {"\xE2\x28\xAC", 0, 0},              // a continuation byte missing
  };
  for (const auto& c : cases) {
    char32_t cp = 0;
    EXPECT_EQ(decode_utf8(c.bytes, 0, cp), c.length) << testing::PrintToString(c.bytes);
    if (c.length) EXPECT_EQ(static_cast<uint32_t>(cp), static_cast<uint32_t>(c.cp));
  }
}

TEST(Utf8, InvalidSequencesBecomeReplacementCharacters) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3", "\xEF\xBF\xBD"},                   // truncated sequence
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},   // overlong
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},   // emoji
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_valid_utf8(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"  http://h/  ", "http://h/"},
      {"\t\r\n x \v\f", "x"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},            // U+00A0 and U+3000
      {"\xE2\x80\x83 a b \xE2\x80\xA8", "a b"},  // U+2003, U+2028
      {"   ", ""},
      {"", ""},
      // Not white space: U+200B (zero width), invalid or overlong bytes.
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"x\xC0\xA0", "x\xC0\xA0"},
      {"\xFF x", "\xFF x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_white_space(in), out) << in;
}

TEST(Utf8, PathsCrossToAndFromUtf8) {
  test_support::TempRoot root;
  const std::string name = "caf\xC3\xA9 \xE2\x82\xAC";
  const std::filesystem::path file = root.path() / path_from_utf8(name);
  std::ofstream(file) << "x";
  ASSERT_TRUE(std::filesystem::exists(file));
  std::vector<std::string> listed;
  for (const auto& entry : std::filesystem::directory_iterator(root.path()))
    listed.push_back(path_to_utf8(entry.path().filename()));
  EXPECT_EQ(listed, std::vector<std::string>{name});
  EXPECT_EQ(path_to_utf8(path_from_utf8("a/b")), "a/b");
  const std::filesystem::path odd = path_from_utf8("x\xFFy");
#ifdef _WIN32
  // Names are UTF-16 here: a byte that is no UTF-8 cannot be kept and becomes U+FFFD.
  EXPECT_EQ(path_to_utf8(odd), "x\xEF\xBF\xBDy");
#else
  // A name that is no UTF-8 keeps its bytes; only display() repairs it.
  EXPECT_EQ(path_to_utf8(odd), "x\xFFy");
#endif
  EXPECT_EQ(display(odd), "x\xEF\xBF\xBDy");
}

}  // namespace
}  // namespace veldra::platform
