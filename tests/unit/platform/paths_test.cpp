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

}  // namespace
}  // namespace veldra::platform
