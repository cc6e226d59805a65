// The whole market path through veldra-cli, as a user would run it: add a source served by
// veldra-market, search it, install from it and from a file, then apply the queued
// installs and list the extensions.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "market_support.h"
#include "support/process.h"
#include "support/temp_root.h"

namespace veldra::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

using CliRun = ProcessResult;

class CliMarket : public ::testing::Test {
 protected:
  void SetUp() override {
    packages_ = write_sample_market(market_dir_.path());
    market_ = std::make_unique<MarketProcess>(market_dir_.path());
    ASSERT_TRUE(market_->running()) << market_->stderr_text();
    // The data root is the directory of the executable: run a copy in a fresh directory.
    cli_ = program_dir_.path() / "veldra-cli";
    fs::copy_file(VELDRA_CLI_EXE, cli_);
    fs::permissions(cli_, fs::perms::owner_all);
  }

  CliRun run(const std::vector<std::string>& args) const {
    std::string cmd = shell_quote(cli_.string());
    for (const auto& a : args) cmd += " " + shell_quote(a);
    return run_shell(cmd);
  }
  Json invoke(const std::string& command, const Json& args) const {
    CliRun r = run({"invoke", command, args.dump()});
    EXPECT_EQ(r.code, 0) << command << ": " << r.err;
    return r.code == 0 ? Json::parse(r.out) : Json();
  }
  std::vector<std::string> installed() const {
    std::vector<std::string> eids;
    for (const auto& e : invoke("list_extensions", Json::object())) eids.push_back(e["eid"]);
    return eids;
  }

  TempRoot market_dir_, program_dir_, scratch_;
  std::unique_ptr<MarketProcess> market_;
  std::map<std::string, std::string> packages_;
  fs::path cli_;
};

TEST_F(CliMarket, AddSearchInstallApplyList) {
  Json source = invoke("add_source", {{"url", market_->base() + "/"}});
  EXPECT_EQ(source["rid"], "local-test");
  EXPECT_EQ(source["url"], market_->base());

  Json rows = invoke("search_market", {{"query", "clock"}, {"lang", "en"}});
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  const Json& row = rows[0];
  EXPECT_EQ(
      row.dump(),
      R"({"eid":"clock","name":"World Clock","description":"","version":"2.0","target":"any","url":")" +
          market_->base() + R"("})");

  Json queued = invoke("install_extension", {{"eid", row["eid"]},
                                             {"version", row["version"]},
                                             {"target", row["target"]},
                                             {"url", row["url"]}});
  EXPECT_EQ(queued.dump(),
            R"({"eid":"clock","version":"2.0","restart_required":true,"deferred":true})");
  EXPECT_TRUE(installed().empty());  // deferred until the markers are applied

  CliRun applied = run({"apply-pending"});
  ASSERT_EQ(applied.code, 0) << applied.err;
  EXPECT_NE(applied.err.find("startup: installed `clock` 2.0"), std::string::npos) << applied.err;
  EXPECT_EQ(installed(), std::vector<std::string>{"clock"});
}

TEST_F(CliMarket, LocalPackageInstallsFromAFile) {
  const fs::path file = scratch_.path() / "notes.opk";
  write_bytes(file, packages_["notes-1.0.opk"]);
  Json bytes = Json::array();
  for (unsigned char c : packages_["notes-1.0.opk"]) bytes.push_back(c);
  Json queued = invoke("install_local_opk", {{"bytes", bytes}});
  EXPECT_EQ(queued.dump(),
            R"({"eid":"notes","version":"1.0.0","restart_required":true,"deferred":true})");
  ASSERT_EQ(run({"apply-pending"}).code, 0);
  EXPECT_EQ(installed(), std::vector<std::string>{"notes"});
}

TEST_F(CliMarket, FailuresExitNonZeroWithTheMessage) {
  CliRun r =
      run({"invoke", "install_extension",
           Json{{"eid", "clock"}, {"version", "2.0"}, {"target", "../x"}, {"url", market_->base()}}
               .dump()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find(R"(invalid target: "../x")"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(program_dir_.path() / "extensions" / "clock.install"));
}

}  // namespace
}  // namespace veldra::testing
