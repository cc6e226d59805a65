// Market search across several sources: rows in order, odd answers skipped with a warning.
#include "commands/module_commands.h"
#include "sources/search.h"

#include <gtest/gtest.h>

#include "commands/command_table.h"
#include "config/config.h"
#include "fixture_server.h"
#include "market_support.h"
#include "sample_market.h"
#include "sources/sources.h"
#include "support/temp_root.h"

namespace veldra::sources {
namespace {

using test_support::FixtureServer;

// Runs search_market against the suite's shared veldra-market and against fixture servers with
// scripted answers. Each test saves a source list with configure(), searches, and then compares
// the rows, the request targets a fixture recorded, or the warnings in log_. search_market takes
// no path, so the tests rely on it reading the configuration below root_. The market process
// outlives the single test, while root_ and log_ are made anew for each one.
class Search : public test_support::SampleMarketSuite {
 protected:
  // Starts from a default configuration, so the given sources replace whatever was saved before. A
  // failed ASSERT leaves this helper only; the calling test goes on.
  void configure(const std::vector<config::SourceEntry>& sources) const {
    config::ShellConfig cfg;
    cfg.sources = sources;
    ASSERT_TRUE(config::save_shell_config(root_.path(), cfg).has_value());
  }
  // One line per row in the order received, so a single comparison covers order and repeated rows.
  // Name and description are left out and are compared through to_json() instead.
  static std::string rows_text(const std::vector<SearchRow>& rows) {
    std::string out;
    for (const auto& r : rows) out += r.eid + " " + r.version + " " + r.target + " " + r.url + "\n";
    return out;
  }

  // Declared before log_, whose initializer uses its path; destruction runs the other way round,
  // so the log ends before its folder does.
  test_support::TempRoot root_;
  test_support::LogCapture log_{root_.path() / "logs"};
};

TEST_F(Search, NoSourcesMeansNoRows) {
  EXPECT_TRUE(search_market("notes", "en").empty());
  // A configuration that does not parse counts as having no sources, not as an error.
  root_.write("storages/config.json", "{not json");
  EXPECT_TRUE(search_market("notes", "en").empty());
}

TEST_F(Search, RowsFollowSourceResultAndReleaseOrderWithoutMerging) {
  const std::string m = market_->base();
  // The same server under two rids: four rows per source make eight, and the equal ones stay.
  configure({{"one", {}, m}, {"two", {}, m}});
  auto rows = search_market("", "");
  EXPECT_EQ(rows_text(rows),
            "clock 2.0 any " + m + "\n" + "notes 1.0.0 any " + m + "\n" +
                "notes 1.1.0 linux-x86_64 " + m + "\n" + "notes 1.1.0 windows-x86_64 " + m + "\n" +
                "clock 2.0 any " + m + "\n" + "notes 1.0.0 any " + m + "\n" +
                "notes 1.1.0 linux-x86_64 " + m + "\n" + "notes 1.1.0 windows-x86_64 " + m + "\n");
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(
      to_json(rows[1]).dump(),
      R"({"eid":"notes","name":"Notes","description":"Take notes","version":"1.0.0","target":"any","url":")" +
          m + R"("})");
}

TEST_F(Search, SendsTheTrimmedEncodedQueryAndLanguage) {
  FixtureServer odd;
  configure({{"odd", {}, odd.base()}});
  // Outer blanks go from both values; the inner blank becomes %20 and the two UTF-8 bytes of the
  // letter become %C3%BC.
  const std::string expected = "/search?name=two%20words%20%C3%BC&lang=zh-CN";
  odd.on(expected,
         FixtureServer::ok(R"({"results":[{"eid":"x","name":"","releases":[{"version":"1"}]}]})"));
  auto rows = search_market("  two words \xC3\xBC ", " zh-CN ");
  EXPECT_EQ(odd.targets(), std::vector<std::string>{expected});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(to_json(rows[0]).dump(),
            R"({"eid":"x","name":"x","description":"","version":"1","target":"","url":")" +
                odd.base() + R"("})");

  // A language of blanks only is empty after trimming, and then the lang parameter is left out,
  // while name is sent even when empty.
  search_market("", "   ");
  EXPECT_EQ(odd.targets().back(), "/search?name=");
}

TEST_F(Search, FailingSourcesAreLoggedAndSkipped) {
  FixtureServer odd;
  uint16_t closed;
  {
    // Lends a port number that nothing should be listening on once this block ends.
    FixtureServer gone;
    closed = gone.port();
  }
  const std::string down = "http://127.0.0.1:" + std::to_string(closed);
  odd.on("/html/search?name=notes", FixtureServer::status(404, "<html>404</html>"));
  odd.on("/empty/search?name=notes", FixtureServer::ok(""));
  odd.on(
      "/noeid/search?name=notes",
      FixtureServer::ok(R"({"results":[{"eid":"a","releases":[{"version":"1"}]},{"name":"b"}]})"));
  // The working source comes last, so its rows show that four failures before it do not end the
  // search.
  configure({{"down", {}, down},
             {"html", {}, odd.base() + "/html"},
             {"empty", {}, odd.base() + "/empty"},
             {"noeid", {}, odd.base() + "/noeid"},
             {"good", {}, market_->base()}});
  auto rows = search_market("notes", "");
  EXPECT_EQ(rows_text(rows), "notes 1.0.0 any " + market_->base() + "\n" +
                                 "notes 1.1.0 linux-x86_64 " + market_->base() + "\n" +
                                 "notes 1.1.0 windows-x86_64 " + market_->base() + "\n");

  auto failed = log_.lines_with("| W | app # sources: search `down` failed (" + down +
                                "/search?name=notes): " + down +
                                "/search?name=notes: curl_easy_perform failed: ");
  EXPECT_EQ(failed.size(), 1u) << log_.text();
  // An error page is reported as what the market answered.
  EXPECT_EQ(log_.lines_with("| W | app # sources: search `html` failed (" + odd.base() +
                            "/html/search?name=notes): market answered 404: <html>404</html>")
                .size(),
            1u)
      << log_.text();
  for (const char* rid : {"empty", "noeid"}) {
    SCOPED_TRACE(rid);
    EXPECT_EQ(log_.lines_with(std::string("| W | app # sources: bad search JSON from `") + rid +
                              "` (" + odd.base() + "/" + rid + "/search?name=notes): ")
                  .size(),
              1u);
  }
  // One result without `eid` discards the whole answer: the valid result `a` beside it is missing
  // from the rows too.
  EXPECT_EQ(log_.lines_with("missing field `eid`").size(), 1u);
}

TEST_F(Search, CommandAnswersRowsAndNeverFails) {
  FixtureServer odd;
  odd.on("/search?name=clock&lang=de", FixtureServer::ok("[1,2"));
  configure({{"odd", {}, odd.base()}, {"market", {}, market_->base()}});
  commands::CommandTable table;
  install_sources_commands(table);
  commands::Context ctx;
  auto answer = table.call("search_market", {{"query", "clock"}, {"lang", "de"}}, ctx);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(
      answer->dump(),
      R"([{"eid":"clock","name":"World Clock","description":"","version":"2.0","target":"any","url":")" +
          market_->base() + R"("}])");
}

}  // namespace
}  // namespace veldra::sources
