#include "platform/paths.h"

#include <gtest/gtest.h>

namespace veldra::platform {
namespace {

TEST(Paths, DataRootIsTheExecutablesDirectory) {
#ifdef _WIN32
  // The test program lives in its build folder under the name the build gave it.
  EXPECT_TRUE(std::filesystem::is_regular_file(program_root() / "platform_test.exe")) << program_root();
  EXPECT_TRUE(program_root().is_absolute());
#else
  auto exe = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(program_root(), exe.parent_path());
#endif
  EXPECT_EQ(data_root(), program_root());
}

TEST(Paths, OverrideIsScoped) {
  auto before = data_root();
  {
    DataRootOverride o("/tmp/elsewhere");
    EXPECT_EQ(data_root(), "/tmp/elsewhere");
  }
  EXPECT_EQ(data_root(), before);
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

}  // namespace
}  // namespace veldra::platform
