#pragma once
// The set-up of the suites that ask one veldra-market serving the sample packages: the
// server starts once for the suite (so once per test process under ctest), in a folder of
// its own, and every test first checks that it runs.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "market_support.h"
#include "support/temp_root.h"

namespace veldra::test_support {

class SampleMarketSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    market_dir_ = new TempRoot();
    packages_ = write_sample_market(market_dir_->path());
    market_ = new MarketProcess(market_dir_->path());
  }
  static void TearDownTestSuite() {
    delete market_;
    market_ = nullptr;
    delete market_dir_;
    market_dir_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(market_->running()) << market_->stderr_text(); }

  // The market's folder, the server, and the packages' bytes by file name.
  static inline TempRoot* market_dir_ = nullptr;
  static inline MarketProcess* market_ = nullptr;
  static inline std::map<std::string, std::string> packages_;
};

}  // namespace veldra::test_support
