#include "platform/unicode.h"

#include <gtest/gtest.h>

#include <vector>

namespace veldra::platform {
namespace {

TEST(Unicode, ComposesAndFoldsNamesAlikeOnEverySystem) {
  struct Case {
    std::string in, nfc, folded;
  };
  const std::vector<Case> cases = {
      {"plain", "plain", "plain"},
      {"MiXeD", "MiXeD", "mixed"},
      {"e\xCC\x81", "\xC3\xA9", "\xC3\xA9"},                  // e + combining acute -> é
      {"\xC3\x89" "COLE", "\xC3\x89" "COLE", "\xC3\xA9" "cole"},  // ÉCOLE
      {"E\xCC\x81", "\xC3\x89", "\xC3\xA9"},                  // decomposed É folds to é
      {"\xCE\xA3\xCE\x99", "\xCE\xA3\xCE\x99", "\xCF\x83\xCE\xB9"},  // ΣΙ -> σι
      {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_nfc(c.in), c.nfc) << c.in;
    EXPECT_EQ(fold_case(c.in), c.folded) << c.in;
  }
}

TEST(Unicode, RefusesWhatIsNotUtf8Text) {
  for (std::string bad : {std::string("a\xFF"), std::string("\xC0\xAF"), std::string("a\0b", 3),
                          std::string("\xED\xA0\x80")}) {
    EXPECT_EQ(to_nfc(bad), std::nullopt);
    EXPECT_EQ(fold_case(bad), std::nullopt);
  }
}

}  // namespace
}  // namespace veldra::platform
