// veldra-market, the reference market server, run as a process over a folder of packages.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "market_support.h"
#include "support/temp_root.h"

namespace veldra::testing {
namespace {

using Json = nlohmann::ordered_json;

class MarketServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempRoot();
    packages_ = write_sample_market(dir_->path() / "market");
    server_ = new MarketProcess(dir_->path() / "market");
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  void SetUp() override { ASSERT_TRUE(server_->running()) << server_->stderr_text(); }

  static httplib::Result get(const std::string& target) {
    httplib::Client client("127.0.0.1", server_->port());
    return client.Get(target.c_str());
  }
  static Json get_json(const std::string& target) {
    auto res = get(target);
    EXPECT_TRUE(res);
    if (!res) return Json();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
    return Json::parse(res->body);
  }

  static inline TempRoot* dir_ = nullptr;
  static inline MarketProcess* server_ = nullptr;
  static inline std::map<std::string, std::string> packages_;
};

TEST_F(MarketServer, MetaAnswersTheMarketIdentity) {
  EXPECT_EQ(
      get_json("/meta").dump(),
      R"({"rid":"local-test","name":{"de":"Lokaler Testmarkt","default":"Local test market"}})");
}

TEST_F(MarketServer, SearchListsOneResultPerEidWithItsReleases) {
  Json all = get_json("/search?name=");
  EXPECT_EQ(
      all.dump(),
      R"({"results":[)"
      R"({"eid":"clock","name":"World Clock","description":"","releases":[{"version":"2.0","target":"any"}]},)"
      R"({"eid":"notes","name":"Notes","description":"Take notes","releases":[)"
      R"({"version":"1.0.0","target":"any"},)"
      R"({"version":"1.1.0","target":"linux-x86_64"},)"
      R"({"version":"1.1.0","target":"windows-x86_64"}]}]})");
  // Absent name matches everything too.
  EXPECT_EQ(get_json("/search").dump(), all.dump());
}

TEST_F(MarketServer, SearchMatchesEidAndNamesIgnoringCase) {
  struct Case {
    const char* target;
    std::vector<std::string> eids;
  } cases[] = {
      {"/search?name=NOTES", {"notes"}},
      {"/search?name=clo", {"clock"}},
      {"/search?name=world%20c", {"clock"}},  // a name, encoded blank
      {"/search?name=notiz", {"notes"}},      // the German name
      {"/search?name=%E7%AC%94", {"notes"}},  // part of the Chinese name
      {"/search?name=o", {"clock", "notes"}},
      {"/search?name=nameless", {}},  // skipped package
      {"/search?name=zzz", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::vector<std::string> eids;
    const Json answer = get_json(c.target);
    for (const auto& r : answer["results"]) eids.push_back(r["eid"]);
    EXPECT_EQ(eids, c.eids);
  }
}

TEST_F(MarketServer, SearchPicksTextsForTheLanguage) {
  struct Case {
    const char* lang;
    const char* name;
    const char* description;
  } cases[] = {
      {"de", "Notizen", "Notizen machen"},
      {"de-AT", "Notizen", "Notizen machen"},               // primary subtag
      {"zh-CN", "\xE7\xAC\x94\xE8\xAE\xB0", "Take notes"},  // name only in zh: default text
      {"fr", "Notes", "Take notes"},
      {"", "Notes", "Take notes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    Json r = get_json(std::string("/search?name=notes&lang=") + c.lang)["results"][0];
    EXPECT_EQ(r["name"], c.name);
    EXPECT_EQ(r["description"], c.description);
  }
}

TEST_F(MarketServer, PullAnswersThePackageBytesOr404) {
  auto ok = get("/pull?channel=stable&eid=notes&version=1.1.0&target=windows-x86_64");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_TRUE(ok->body == packages_["notes-1.1.opk"]);

  struct Case {
    const char* target;
    int status;
  } cases[] = {
      {"/pull?channel=stable&eid=notes&version=1.0.0&target=any", 200},
      {"/pull?channel=stable&eid=notes&version=1.0.0&target=linux-x86_64", 404},
      {"/pull?channel=stable&eid=notes&version=9&target=any", 404},
      {"/pull?channel=stable&eid=nobody&version=1.0.0&target=any", 404},
      {"/pull?channel=beta&eid=notes&version=1.0.0&target=any", 404},
      {"/pull?channel=stable&eid=..&version=1.0.0&target=any", 404},
      {"/pull?channel=stable&eid=notes&version=1.0.0", 400},
      {"/nothing", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = get(c.target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
  }
}

TEST_F(MarketServer, SkipsBadPackagesWithALogLine) {
  std::string log = server_->stderr_text();
  EXPECT_NE(
      log.find("skipping " + (dir_->path() / "market" / "broken.opk").string() + ": read zip"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("skipping " + (dir_->path() / "market" / "nameless.opk").string() +
                     ": parse meta.json: missing field `name`"),
            std::string::npos)
      << log;
}

TEST(MarketServerStart, RefusesAFolderWithoutMarketJson) {
  TempRoot dir;
  MarketProcess server(dir.path());
  EXPECT_FALSE(server.running());
  EXPECT_NE(server.stderr_text().find("market.json"), std::string::npos) << server.stderr_text();
}

TEST(MarketServerStart, ReloadsThePackagesOnHangup) {
  TempRoot dir;
  write_sample_market(dir.path());
  MarketProcess server(dir.path());
  ASSERT_TRUE(server.running());
  write_bytes(dir.path() / "later.opk", make_opk({{"meta.json", manifest_json("later", "1")}}));
  server.reload();
  httplib::Client client("127.0.0.1", server.port());
  bool found = false;
  for (int i = 0; i < 200 && !found; ++i) {
    auto res = client.Get("/search?name=later");
    found = res && res->body.find(R"("eid":"later")") != std::string::npos;
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace veldra::testing
