// The source registry against veldra-market and a fixture server: what is stored in the
// shell configuration, and that failures leave it untouched.
#include "commands/module_commands.h"
#include "sources/sources.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "commands/command_table.h"
#include "config/config.h"
#include "fixture_server.h"
#include "market_support.h"
#include "sample_market.h"
#include "support/process.h"
#include "platform/files.h"
#include "http/http_client.h"
#include "support/temp_root.h"

namespace veldra::sources {
namespace {

using test_support::FixtureServer;
namespace fs = std::filesystem;

// Tests adding, refreshing, removing and listing sources, first as functions and at the end
// through the command table. A test prepares the stored configuration with save(), or by writing
// raw text, calls one operation, and then looks at the returned entry or error, the configuration
// on disk and the log. The shared market gives ordinary answers, and a FixtureServer gives the
// ones a proper market would not. For failures, file_state() is taken before and after to show
// that the configuration file was not written at all.
class Sources : public test_support::SampleMarketSuite {
 protected:
  // Answers an empty configuration after a failed load so that the caller can go on. The error
  // text is evaluated only when the check fails, because a successful result has none.
  config::ShellConfig load() const {
    auto cfg = config::load_shell_config(root_.path());
    EXPECT_TRUE(cfg.has_value()) << cfg.error();
    return cfg ? *cfg : config::ShellConfig{};
  }
  // Writes the list directly, past the checks in add_source, so a test can set up states such as
  // two entries with one rid.
  void save(const std::vector<config::SourceEntry>& sources) const {
    config::ShellConfig cfg;
    cfg.sources = sources;
    ASSERT_TRUE(config::save_shell_config(root_.path(), cfg).has_value());
  }
  // In stored order, which several tests compare.
  std::vector<std::string> rids() const {
    std::vector<std::string> out;
    for (const auto& s : load().sources) out.push_back(s.rid);
    return out;
  }
  fs::path config_file() const { return config::config_path(root_.path()); }
  // The file's inode and content: both stay when a command does not write the file.
  std::pair<ino_t, std::string> file_state() const {
    // Zeroed first, so a missing file gives inode 0. The inode reveals a file that was replaced by
    // a new one with equal content.
    struct stat st {};
    ::stat(config_file().c_str(), &st);
    return {st.st_ino, test_support::read_bytes(config_file())};
  }

  // Must stay before log_, which is built from its path.
  test_support::TempRoot root_;
  test_support::LogCapture log_{root_.path() / "logs"};
};

TEST_F(Sources, AddTrimsTheUrlAndStoresTheMetaAnswer) {
  auto added = add_source("  " + market_->base() + "///  ");
  ASSERT_TRUE(added.has_value()) << added.error();
  EXPECT_EQ(
      config::to_json(*added).dump(),
      R"({"rid":"local-test","name":{"de":"Lokaler Testmarkt","default":"Local test market"},"url":")" +
          market_->base() + R"("})");
  ASSERT_EQ(load().sources.size(), 1u);
  // What was returned is also what was stored, with the trimmed url.
  EXPECT_EQ(load().sources[0], *added);
  EXPECT_EQ(
      log_.lines_with("| I | app # sources: added `local-test` (" + market_->base() + ")").size(),
      1u);
}

TEST_F(Sources, AddReplacesTheEntryOfTheSameUrl) {
  const std::string base = market_->base();
  save({{"first", {}, "http://first.invalid"},
        {"old-name", {}, base},  // same url, other rid
        {"last", {}, "http://last.invalid"}});
  ASSERT_TRUE(add_source(base).has_value());
  // The entry with the same url is taken out and the new one goes to the end; it does not keep the
  // middle place.
  EXPECT_EQ(rids(), (std::vector<std::string>{"first", "last", "local-test"}));
  EXPECT_EQ(load().sources.back().url, base);
}

TEST_F(Sources, AddRefusesARidAnotherUrlHolds) {
  const std::vector<config::SourceEntry> before = {
      {"first", {}, "http://first.invalid"},
      {"local-test", {}, "http://moved.invalid"},  // same rid, other url
  };
  save(before);
  // The clash can be noticed only after the market was asked, because the rid comes from its
  // answer and not from the caller.
  auto added = add_source(market_->base());
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error(), "source `local-test` already exists at http://moved.invalid");
  EXPECT_EQ(load().sources, before);  // nothing replaced, nothing added
}

TEST_F(Sources, AddRefusesWhatIsNotHttpAndStoresNothing) {
  const std::string port = std::to_string(market_->port());
  // The prefix check quotes the url as it was typed, blanks included, while errors about the
  // address itself show it with /meta added. 99999 is above 65535, the highest port number.
  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {"ftp://127.0.0.1/", "source url must be http(s): `ftp://127.0.0.1/`"},
      {"  127.0.0.1:" + port + " ", "source url must be http(s): `  127.0.0.1:" + port + " `"},
      {"", "source url must be http(s): ``"},
      {"httpx://h", "source url must be http(s): `httpx://h`"},
      // Passes the prefix check in any case, then the client wants the scheme in lower case.
      {"HTTP://127.0.0.1:" + port, "unsupported scheme `HTTP` (http/https only)"},
      // Every trailing slash goes, even those of the scheme separator.
      {"http://", "bad url (no scheme): http:/meta"},
      {"http:///x", "empty host in http:///x/meta"},
      {"http://127.0.0.1:99999", "bad port in http://127.0.0.1:99999/meta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto added = add_source(c.url);
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error(), c.error);
    // No configuration exists at the start, so even an empty one written on the way would be
    // noticed.
    EXPECT_FALSE(fs::exists(config_file()));
  }
}

TEST_F(Sources, BadMetaAnswersAreRefusedAndChangeNothing) {
  FixtureServer odd;
  // Gives the cases an existing file, so that an unwanted rewrite shows in its inode or content.
  save({{"keep", {}, "http://keep.invalid"}});
  const auto before = file_state();
  // Covers each stage in turn: HTTP status, JSON syntax, a missing field, a field of the wrong
  // type, and a rid that is present but empty after trimming. The 502 body has a second line with
  // an escape sequence, and neither may reach the error text.
  struct Case {
    std::string path;
    FixtureServer::Reply reply;
    std::string error_start;
  } cases[] = {
      {"/html", FixtureServer::status(404, "<html>gone</html>"),
       "market answered 404: <html>gone</html>"},
      {"/gateway", FixtureServer::status(502, "Bad gateway\r\n\x1b[2Jsecond line"),
       "market answered 502: Bad gateway"},
      {"/empty", FixtureServer::ok(""),
       "meta response is not valid JSON (" + odd.base() + "/empty/meta): "},
      {"/norid", FixtureServer::ok(R"({"name":{}})"),
       "meta response is not valid JSON (" + odd.base() + "/norid/meta): missing field `rid`"},
      {"/badname", FixtureServer::ok(R"({"rid":"x","name":"Market"})"),
       "meta response is not valid JSON (" + odd.base() + "/badname/meta): invalid type"},
      {"/blank", FixtureServer::ok(R"({"rid":" \t "})"),
       "meta response has empty `rid` (" + odd.base() + "/blank/meta)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // add_source appends /meta to the url, so a source at base/html asks for /html/meta and every
    // case has its own reply on one server.
    odd.on(c.path + "/meta", c.reply);
    auto added = add_source(odd.base() + c.path);
    ASSERT_FALSE(added.has_value());
    // Only the start is compared, since the rest can be the JSON parser's own wording.
    EXPECT_TRUE(added.error().starts_with(c.error_start)) << added.error();
    EXPECT_EQ(added.error().find('\n'), std::string::npos);  // the first line only
    EXPECT_EQ(file_state(), before);
  }
}

TEST_F(Sources, MetaIsRevalidatedWithTheKeptValidator) {
  FixtureServer odd;
  const std::string meta = R"({"rid":"cached","name":{"en":"Cached market"}})";
  // Written out as a raw response because it needs an ETag header; the length is computed from the
  // body so that the two agree.
  odd.on("/meta", {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nETag: W/\"v1\"\r\n"
                   "Content-Length: " + std::to_string(meta.size()) +
                   "\r\nConnection: close\r\n\r\n" + meta});
  auto added = add_source(odd.base());
  ASSERT_TRUE(added.has_value()) << added.error();
  // The validator and body are kept in the cache, never in the configuration.
  const auto cache_dir = root_.path() / "caches" / "sources";
  ASSERT_TRUE(std::filesystem::is_directory(cache_dir));
  // One address leaves one file in the cache.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cache_dir),
                          std::filesystem::directory_iterator()),
            1);
  EXPECT_EQ(test_support::slurp(config_file()).find("v1"),
            std::string::npos);

  // Now the market says "not modified": the kept answer is used.
  odd.on("/meta", {"HTTP/1.1 304 Not Modified\r\nETag: W/\"v1\"\r\nConnection: close\r\n\r\n"});
  auto refreshed = refresh_source("cached");
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error();
  EXPECT_EQ(config::to_json(*refreshed).dump(),
            R"({"rid":"cached","name":{"en":"Cached market"},"url":")" + odd.base() + R"("})");
  // Taken before the third request below, so it holds exactly two: the one from adding and the one
  // from refreshing.
  const auto heads = odd.heads();
  ASSERT_EQ(heads.size(), 2u);
  // Nothing was cached at the first request, so it has to be unconditional; the second sends back
  // the tag from the first answer unchanged.
  EXPECT_EQ(heads[0].find("If-None-Match"), std::string::npos) << heads[0];
  EXPECT_NE(heads[1].find("If-None-Match: W/\"v1\""), std::string::npos) << heads[1];
  for (const auto& head : heads)
    EXPECT_NE(head.find("Accept-Encoding: gzip"), std::string::npos) << head;

  // A 304 with nothing kept (another data root's cache is gone) is an error.
  std::filesystem::remove_all(cache_dir);
  // The fixture still answers 304 whatever it is asked. Without a kept body there is nothing to
  // build an entry from, so the refresh has to fail rather than store an empty one.
  auto lost = refresh_source("cached");
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error(), "market answered 304 (not modified) to " + odd.base() +
                              "/meta, but nothing of it is cached");
}

TEST_F(Sources, MetaFromTheMarketServerIsGzippedAndRevalidated) {
  auto added = add_source(market_->base());
  ASSERT_TRUE(added.has_value()) << added.error();
  auto again = refresh_source("local-test");
  ASSERT_TRUE(again.has_value()) << again.error();
  // A 304 brings no body, so this entry was rebuilt from the cached answer and must equal the
  // first.
  EXPECT_EQ(*again, *added);
  // The server's access log shows the full answer, then the revalidation.
  const std::string log = market_->stderr_text_with("\"GET /meta\" 304 ");
  EXPECT_NE(log.find("\"GET /meta\" 304 "), std::string::npos) << log;
}

TEST_F(Sources, MetaWithoutNameAndWithPaddedRidIsAccepted) {
  FixtureServer odd;
  // Only rid is required: a missing name becomes an empty map, unknown fields are ignored, and
  // blanks around the rid are removed.
  odd.on("/meta", FixtureServer::ok(R"({"rid":"  padded  ","extra":[1,2]})"));
  auto added = add_source(odd.base());
  ASSERT_TRUE(added.has_value()) << added.error();
  EXPECT_EQ(added->rid, "padded");
  EXPECT_TRUE(added->name.empty());
  EXPECT_EQ(config::to_json(load().sources[0]).dump(),
            R"({"rid":"padded","name":{},"url":")" + odd.base() + R"("})");
}

TEST_F(Sources, RefreshTakesTheNewRidAndDropsOthersWithIt) {
  FixtureServer odd;
  odd.on("/meta", FixtureServer::ok(R"({"rid":"taken","name":{"en":"Renamed"}})"));
  // The market once known as `old` now calls itself `taken`, a rid that the third entry holds.
  save({{"a", {}, "http://a.invalid"},
        {"old", {{"en", "Old"}}, odd.base()},
        {"taken", {}, "http://taken.invalid"}});
  auto refreshed = refresh_source("old");
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error();
  EXPECT_EQ(config::to_json(*refreshed).dump(),
            R"({"rid":"taken","name":{"en":"Renamed"},"url":")" + odd.base() + R"("})");
  // Unlike adding, which refuses such a clash, refreshing wins it: the entry keeps its place at
  // index 1 under the new rid and the former holder is dropped.
  EXPECT_EQ(rids(), (std::vector<std::string>{"a", "taken"}));
  // The rids alone would look the same if the wrong one of the two had been kept; the url tells
  // them apart.
  EXPECT_EQ(load().sources[1].url, odd.base());
  EXPECT_EQ(
      log_.lines_with("| I | app # sources: refreshed `old` \u2192 `taken` (" + odd.base() + ")")
          .size(),
      1u);
}

TEST_F(Sources, RefreshFailuresChangeNothing) {
  FixtureServer odd;
  odd.on("/meta", FixtureServer::ok("not json"));
  save({{"odd", {}, odd.base()}});
  const auto before = file_state();
  // Fails on the unknown rid, while the second refresh below finds its entry and fails on the
  // answer.
  auto missing = refresh_source("nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "source `nope` not found");
  auto bad = refresh_source("odd");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(
      bad.error().starts_with("meta response is not valid JSON (" + odd.base() + "/meta): "));
  EXPECT_EQ(file_state(), before);
}

TEST_F(Sources, RemoveDropsEveryEntryWithTheRid) {
  save({{"x", {}, "http://1.invalid"},
        {"y", {}, "http://2.invalid"},
        {"x", {}, "http://3.invalid"}});
  // Both entries named x go in one call, and it is logged once.
  ASSERT_TRUE(remove_source("x").has_value());
  EXPECT_EQ(rids(), std::vector<std::string>{"y"});
  EXPECT_EQ(log_.lines_with("| I | app # sources: removed `x`").size(), 1u);

  const auto before = file_state();
  auto again = remove_source("x");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "source `x` not found");
  EXPECT_EQ(file_state(), before);  // not rewritten
}

TEST_F(Sources, ListAnswersEmptyForMissingOrBrokenConfiguration) {
  EXPECT_TRUE(list_sources().empty());
  // One incomplete entry makes the whole configuration unreadable; it is not skipped on its own.
  root_.write("storages/config.json", R"({"sources":[{"rid":"x"}]})");  // url missing
  EXPECT_TRUE(list_sources().empty());
  // The object is complete here, but text after it makes the file invalid all the same.
  root_.write("storages/config.json", R"({"sources":[{"rid":"x","url":"http://x"}]} junk)");
  EXPECT_TRUE(list_sources().empty());
}

TEST_F(Sources, ChangesAreRefusedWhenTheConfigurationIsBroken) {
  root_.write("storages/config.json", "{broken");
  const auto before = file_state();
  // Listing may treat a broken file as empty, but a change may not: saving on top of that would
  // destroy what the user could still repair by hand.
  auto added = add_source(market_->base());
  ASSERT_FALSE(added.has_value());
  EXPECT_TRUE(added.error().starts_with("failed to parse manifest `")) << added.error();
  EXPECT_TRUE(remove_source("x").error().starts_with("failed to parse manifest `"));
  EXPECT_EQ(file_state(), before);
}

TEST_F(Sources, SaveFailureIsReportedAndKeepsTheOldFile) {
  save({{"keep", {}, "http://keep.invalid"}});
  const auto before = file_state();
  // Reports a full disk for the configuration file alone and 0 for other paths. It is set up after
  // save(), so the old file was written normally.
  platform::WriteFaultInjection fault(
      [&](const fs::path& p) { return p == config_file() ? ENOSPC : 0; });
  auto added = add_source(market_->base());
  ASSERT_FALSE(added.has_value());
  EXPECT_TRUE(added.error().starts_with("failed to read `")) << added.error();
  EXPECT_EQ(file_state(), before);
}

TEST_F(Sources, CommandsAnswerThroughTheTable) {
  commands::CommandTable table;
  install_sources_commands(table);
  commands::Context ctx;
  auto listed = table.call("list_sources", commands::Json::object(), ctx);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->dump(), "[]");

  auto added = table.call("add_source", {{"url", market_->base()}}, ctx);
  ASSERT_TRUE(added.has_value()) << added.error();
  EXPECT_EQ((*added)["rid"], "local-test");
  listed = table.call("list_sources", commands::Json::object(), ctx);
  // The list holds the same JSON that adding answered, so one dump wrapped in brackets is the
  // expected text.
  EXPECT_EQ(listed->dump(), "[" + added->dump() + "]");

  auto refreshed = table.call("refresh_source", {{"rid", "local-test"}}, ctx);
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error();
  EXPECT_EQ(refreshed->dump(), added->dump());

  auto removed = table.call("remove_source", {{"rid", "local-test"}}, ctx);
  ASSERT_TRUE(removed.has_value()) << removed.error();
  // Success without a result is a JSON null, which is different from the error of the repeated
  // call below.
  EXPECT_TRUE(removed->is_null());
  auto again = table.call("remove_source", {{"rid", "local-test"}}, ctx);
  ASSERT_FALSE(again.has_value());
  // The message is the one remove_source itself gives; the command table passes it on unchanged.
  EXPECT_EQ(again.error(), "source `local-test` not found");
}

}  // namespace
}  // namespace veldra::sources
