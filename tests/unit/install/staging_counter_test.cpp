// Alone in its program: the staging counter of a fresh process starts at 0.
#include <gmock/gmock.h>

#include "install_fixture.h"

namespace veldra::install {
namespace {
using StagingCounter = test_support::InstallTest;

TEST_F(StagingCounter, FirstTwoInstallsOfAProcessStageAtZeroAndOne) {
  ASSERT_TRUE(install_package(root.path(), make_package("a.opk", "a", "1")));
  ASSERT_TRUE(install_package(root.path(), make_package("b.opk", "b", "1")));
  const std::string text = log_text();
  // The log spells paths with the system's separator.
  const std::string key =
      std::string(1, static_cast<char>(std::filesystem::path::preferred_separator)) + ".staging-";
  const size_t first = text.find(key);
  const size_t second = text.find(key, text.find("opk parsed eid=`a`"));
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(text.substr(text.find('\n', first) - 2, 2), "-0");
  EXPECT_EQ(text.substr(text.find('\n', second) - 2, 2), "-1");
}

}  // namespace
}  // namespace veldra::install
