// The whole market path through veldra-cli, as a user would run it: add a source served by
// veldra-market, search it, install from it and from a file, then apply the queued
// installs and list the extensions.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "market_support.h"
#include "support/process.h"
#include "support/temp_root.h"

namespace veldra::test_support {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

using CliRun = ProcessResult;

// Drives a copied veldra-cli against a live market process, with a new server and new directories
// for each test, so no test sees another's sources or queue. Every command is a separate process,
// so what one leaves for the next has to be outside its memory. The order of commands therefore
// matters: a source is added before a search or an install by id, and queued installs show up as
// installed extensions after apply-pending has run.
class CliMarket : public ::testing::Test {
 protected:
  void SetUp() override {
    packages_ = write_sample_market(market_dir_.path());
    market_ = std::make_unique<MarketProcess>(market_dir_.path());
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a market
    // that did not start.
    ASSERT_TRUE(market_->running()) << market_->stderr_text();
    // The data root is the directory of the executable: run a copy in a fresh directory.
    cli_ = program_dir_.path() / "veldra-cli";
    fs::copy_file(VELDRA_CLI_EXE, cli_);
    // Without an option, permissions replaces the whole mode: the owner can read, write and
    // execute the copy, and nobody else has access.
    fs::permissions(cli_, fs::perms::owner_all);
  }

  // Each argument is quoted separately, so JSON with its quotes, braces and spaces reaches the
  // program as one argument. The exit code is returned unchecked, which lets tests of failures use
  // this too.
  CliRun run(const std::vector<std::string>& args) const {
    std::string cmd = shell_quote(cli_.string());
    for (const auto& a : args) cmd += " " + shell_quote(a);
    return run_shell(cmd);
  }
  // For commands that must succeed. A non-zero exit marks the test failed but does not stop it:
  // the caller gets a null Json, which iterates as empty and has size 0.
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

  // Members are destroyed in reverse order, so market_ goes before the directory it was given.
  TempRoot market_dir_, program_dir_, scratch_;
  std::unique_ptr<MarketProcess> market_;
  // Package bytes by file name, such as notes-1.0.opk. A lookup with a wrong name through
  // operator[] would quietly add an empty package.
  std::map<std::string, std::string> packages_;
  fs::path cli_;
};

TEST_F(CliMarket, AddSearchInstallApplyList) {
  // The URL goes in with a trailing slash and must come back without it.
  Json source = invoke("add_source", {{"url", market_->base() + "/"}});
  EXPECT_EQ(source["rid"], "local-test");
  EXPECT_EQ(source["url"], market_->base());

  Json rows = invoke("search_market", {{"query", "clock"}, {"lang", "en"}});
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  const Json& row = rows[0];
  // ordered_json keeps the order of keys, so comparing dumps pins the field order as well as the
  // values.
  EXPECT_EQ(
      row.dump(),
      R"({"eid":"clock","name":"World Clock","description":"","version":"2.0","target":"any","url":")" +
          market_->base() + R"("})");

  Json queued = invoke("install_extension", {{"eid", row["eid"]},
                                             {"version", row["version"]},
                                             {"target", row["target"]},
                                             {"url", row["url"]}});
  EXPECT_EQ(queued.dump(),
            R"({"eid":"clock","version":"2.0","restart_required":true,"deferred":true,"publisher":"",)"
            R"("warning":"the package for `clock` is unsigned: nothing proves who made it","confirm":null})");
  EXPECT_TRUE(installed().empty());  // deferred until the markers are applied

  CliRun applied = run({"apply-pending"});
  ASSERT_EQ(applied.code, 0) << applied.err;
  EXPECT_EQ(applied.out, "installed `clock` 2.0\n");
  EXPECT_EQ(applied.err, "");
  EXPECT_EQ(installed(), std::vector<std::string>{"clock"});
}

TEST_F(CliMarket, LocalPackageInstallsFromAFile) {
  const fs::path file = scratch_.path() / "notes.opk";
  write_bytes(file, packages_["notes-1.0.opk"]);
  Json bytes = Json::array();
  // Reading as unsigned char keeps each number in 0 to 255; where char is signed, a byte 0xFF
  // would otherwise be sent as -1.
  for (unsigned char c : packages_["notes-1.0.opk"]) bytes.push_back(c);
  Json queued = invoke("install_local_opk", {{"bytes", bytes}});
  // Only bytes were sent, so the id and the version 1.0.0 can't come from a file name.
  EXPECT_EQ(queued.dump(),
            R"({"eid":"notes","version":"1.0.0","restart_required":true,"deferred":true,"publisher":"",)"
            R"("warning":"the package for `notes` is unsigned: nothing proves who made it","confirm":null})");
  ASSERT_EQ(run({"apply-pending"}).code, 0);
  EXPECT_EQ(installed(), std::vector<std::string>{"notes"});
}

TEST_F(CliMarket, FailuresExitNonZeroWithTheMessage) {
  // Calls run directly because invoke would count the expected non-zero exit as a failure.
  CliRun r =
      run({"invoke", "install_extension",
           Json{{"eid", "clock"}, {"version", "2.0"}, {"target", "../x"}, {"url", market_->base()}}
               .dump()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find(R"(invalid target: "../x")"), std::string::npos) << r.err;
  // The rejected request must not leave an install marker behind.
  EXPECT_FALSE(fs::exists(program_dir_.path() / "extensions" / "clock.install"));

  // A bad local package is named by the user's file, its contents as "the package".
  const fs::path bad = scratch_.path() / "broken.opk";
  write_bytes(bad, "plain text");
  for (std::vector<std::string> args :
       {std::vector<std::string>{"install", bad.string()},
        std::vector<std::string>{"install", "--allow-downgrade", bad.string()}}) {
    // The traced size tells the two forms apart: 2 is the plain install, 3 the one with
    // --allow-downgrade.
    SCOPED_TRACE(args.size());
    CliRun local = run(args);
    EXPECT_EQ(local.code, 1);
    EXPECT_NE(local.err.find(bad.string() + ": read zip the package: "), std::string::npos)
        << local.err;
    EXPECT_EQ(local.err.find(".opk-local-"), std::string::npos) << local.err;
  }
}

TEST_F(CliMarket, InstallByIdPicksTheReleaseForThisPlatform) {
  // Has to come before the source is added, since it expects the error for an empty configuration.
  CliRun none = run({"install", "notes"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err,
            "veldra-cli: no market source is configured to install `notes` from (add one: "
            "veldra-cli sources add <url>)\n");

  CliRun added = run({"sources", "add", market_->base()});
  ASSERT_EQ(added.code, 0) << added.err;
  EXPECT_EQ(added.err, "");
  const std::string base = market_->base();
  const std::string later =
      ": installed at the next start of the program (or now: veldra-cli apply-pending)\n";
  const std::string unsigned_warning =
      "warning: the package for `notes` is unsigned: nothing proves who made it\n";
  struct Case {
    std::string spec;
    int code;
    std::string out, err;
  } cases[] = {
      // The highest version with a target that runs here (1.1.0 for linux-x86_64). The
      // market's packages are unsigned: said on the output, warned on standard error.
      {"notes", 0, "queued `notes` 1.1.0 from " + base + later + "Unsigned\n", unsigned_warning},
      {"notes@1.0.0", 0, "queued `notes` 1.0.0 from " + base + later + "Unsigned\n", unsigned_warning},
      {"notes@9", 1, "",
       "veldra-cli: no release of `notes` 9 for linux-x86_64 in the configured sources; they "
       "offer 1.0.0 any (" + base + "), 1.1.0 linux-x86_64 (" + base +
           "), 1.1.0 windows-x86_64 (" + base + ")\n"},
      {"note", 1, "",
       "veldra-cli: no release of `note` for linux-x86_64 in the configured sources (did you "
       "mean `notes`?)\n"},
  };
  // The rows share one data root and run in order. 1.0.0 replaces the queued 1.1.0, and the two
  // failing rows after it leave that in place, so moving rows can change what apply-pending
  // reports below.
  for (const auto& c : cases) {
    CliRun r = run({"install", c.spec});
    EXPECT_EQ(r.code, c.code) << c.spec << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.spec;
    EXPECT_EQ(r.err, c.err) << c.spec;
  }
  // The last successful one is what is queued; list shows it as queued work.
  CliRun listed = run({"list"});
  EXPECT_NE(listed.out.find("notes"), std::string::npos);
  EXPECT_NE(listed.out.find("[install queued]"), std::string::npos) << listed.out;
  ASSERT_EQ(run({"apply-pending"}).out, "installed `notes` 1.0.0\n");
}

TEST_F(CliMarket, SourcesAndSearchSpeakJson) {
  ASSERT_EQ(run({"sources", "add", market_->base()}).code, 0);
  CliRun sources = run({"sources", "--json"});
  ASSERT_EQ(sources.code, 0) << sources.err;
  Json listed = Json::parse(sources.out);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["rid"], "local-test");
  EXPECT_EQ(listed[0]["url"], market_->base());

  CliRun found = run({"search", "clock", "--json", "--lang", "en"});
  ASSERT_EQ(found.code, 0) << found.err;
  EXPECT_EQ(found.err, "");
  // Parsing and dumping again drops whitespace differences, so the layout of the output is free
  // but its field order is not.
  EXPECT_EQ(Json::parse(found.out).dump(),
            R"([{"eid":"clock","name":"World Clock","description":"","version":"2.0","target":"any","url":")" +
                market_->base() + R"("}])");
  CliRun text = run({"search", "clock"});
  // rfind from position 0 matches only at the start of the output, and the blank after the id
  // keeps a longer id beginning with "clock" from passing.
  EXPECT_EQ(text.out.rfind("clock ", 0), 0u) << text.out;
}

}  // namespace
}  // namespace veldra::test_support
