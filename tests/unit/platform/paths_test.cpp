#include "platform/paths.h"

#include <gtest/gtest.h>

namespace veldra::platform {
namespace {

TEST(Paths, DataRootIsTheExecutablesDirectory) {
  auto exe = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(program_root(), exe.parent_path());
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
