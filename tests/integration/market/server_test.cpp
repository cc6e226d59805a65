// veldra-market, the reference market server, run as a process over a folder of packages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "market_support.h"
#include "sample_market.h"
#include "support/process.h"
#include "support/temp_root.h"

namespace veldra::test_support {
namespace {

using Json = nlohmann::ordered_json;

// Tests veldra-market from outside: over HTTP, by signals, and through what it writes on standard
// error. The tests of this fixture share one process through market_, so they only read from it,
// and its log also holds lines of tests that ran earlier. Tests that stop the server, reload it or
// change its folder start a MarketProcess of their own. MarketStderrPipe does so as well, with a
// pipe as standard error, to see how the server behaves when its log output is blocked.
class MarketServer : public SampleMarketSuite {
 protected:
  // Opens a new client for each call. The result is false only when no HTTP answer arrived; an
  // error status such as 404 is still a result, which callers check themselves.
  static httplib::Result get(const std::string& target) {
    httplib::Client client("127.0.0.1", market_->port());
    return client.Get(target.c_str());
  }
  // For answers that must be 200 and JSON. It returns a value, so it cannot use ASSERT; without an
  // answer it records the failure and returns a null Json. A body that does not parse throws,
  // which fails the test.
  static Json get_json(const std::string& target) {
    auto res = get(target);
    EXPECT_TRUE(res);
    if (!res) return Json();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
    return Json::parse(res->body);
  }
};

TEST_F(MarketServer, MetaAnswersTheMarketIdentity) {
  // ordered_json keeps the keys as they were received, so comparing the dump also fixes their
  // order.
  EXPECT_EQ(
      get_json("/meta").dump(),
      R"({"rid":"local-test","name":{"de":"Lokaler Testmarkt","default":"Local test market"}})");
}

TEST_F(MarketServer, SearchListsOneResultPerEidWithItsReleases) {
  Json all = get_json("/search?name=");
  // The two notes packages become one result. The 1.1.0 package is a single file but gives two
  // releases, one for each platform it has a native library for.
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
  // The text may stand anywhere in the eid or in a name of any language: `o` is found in both
  // clock and notes. The comparison below is ordered, so clock has to come first.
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
  // Name and description are chosen separately, each falling back to its own default text.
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
    // Copies the first result out of the temporary answer, which is gone at the end of this
    // statement.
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
  // Compared inside EXPECT_TRUE, so a mismatch does not print the binary contents of both
  // packages.
  EXPECT_TRUE(ok->body == packages_["notes-1.1.opk"]);

  // Version, target and channel must match exactly: 1.0.0 is published as `any`, and asking for it
  // as linux-x86_64 finds nothing. A missing parameter is a bad request (400), whereas well-formed
  // values that name no package give 404.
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
  // Read once without waiting, so the skip lines must already be written by the time the server
  // counts as running.
  std::string log = market_->stderr_text();
  EXPECT_NE(
      log.find("skipping " + (market_dir_->path() / "broken.opk").string() + ": read zip"),
      std::string::npos)
      << log;
  // This archive opens and its JSON parses; it fails one step later than broken.opk, at the
  // required field.
  EXPECT_NE(log.find("skipping " + (market_dir_->path() / "nameless.opk").string() +
                     ": parse meta.json: missing field `name`"),
            std::string::npos)
      << log;
}


TEST_F(MarketServer, CatalogAnswersCarryAValidatorAndRevalidate) {
  for (const std::string target : {"/meta", "/search?name=no", "/search?name=notes&lang=de"}) {
    auto first = get(target);
    ASSERT_TRUE(first) << target;
    ASSERT_EQ(first->status, 200) << target;
    const std::string etag = first->get_header_value("ETag");
    // rfind with position 0 tests for a prefix; W/ marks a weak validator.
    ASSERT_EQ(etag.rfind("W/\"", 0), 0u) << target << ": " << etag;
    EXPECT_EQ(first->get_header_value("Cache-Control"), "public, max-age=60") << target;

    httplib::Client client("127.0.0.1", market_->port());
    // One matching tag anywhere in the list is enough for a 304, and * matches whatever the
    // current answer is. Only a header without the current tag gets the full body again.
    struct Case {
      std::string if_none_match;
      int status;
    } cases[] = {
        {etag, 304},
        {etag.substr(2), 304},  // the strong form of the same tag compares weakly
        {"\"other\", " + etag, 304},
        {"*", 304},
        {"\"other\"", 200},
        {"W/\"0000000000000000\"", 200},
    };
    for (const auto& c : cases) {
      auto res = client.Get(target.c_str(), {{"If-None-Match", c.if_none_match}});
      ASSERT_TRUE(res) << target;
      EXPECT_EQ(res->status, c.status) << target << " If-None-Match: " << c.if_none_match;
      // The validator comes with the 304 as well as with the 200, and it stays the same as long as
      // the answer does.
      EXPECT_EQ(res->get_header_value("ETag"), etag) << target;
      if (c.status == 304) EXPECT_EQ(res->body, "") << target;
      if (c.status == 200) EXPECT_EQ(res->body, first->body) << target;
    }
  }
  // Different answers have different validators.
  EXPECT_NE(get("/search?name=no")->get_header_value("ETag"),
            get("/search?name=clock")->get_header_value("ETag"));
}

TEST_F(MarketServer, PackagesAreImmutableAndJsonIsCompressedWhenAsked) {
  auto pull = get("/pull?channel=stable&eid=clock&version=2.0&target=any");
  ASSERT_TRUE(pull);
  ASSERT_EQ(pull->status, 200);
  // 31536000 seconds are 365 days, against 60 seconds for the catalog answers. A package carries
  // no ETag.
  EXPECT_EQ(pull->get_header_value("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(pull->get_header_value("ETag"), "");

  httplib::Client client("127.0.0.1", market_->port());
  auto plain = client.Get("/search?name=");
  auto gzipped = client.Get("/search?name=", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(plain && gzipped);
  EXPECT_EQ(plain->get_header_value("Content-Encoding"), "");
  EXPECT_EQ(gzipped->get_header_value("Content-Encoding"), "gzip");
  EXPECT_EQ(gzipped->body, plain->body);  // the client inflated it
  // Tells caches that the answer under this URL depends on the request's Accept-Encoding, so a
  // compressed copy is not handed to a client that did not ask for one.
  EXPECT_EQ(gzipped->get_header_value("Vary"), "Accept-Encoding");
}

TEST_F(MarketServer, WritesOneAccessLinePerRequestWithControlsEscaped) {
  ASSERT_TRUE(get("/meta"));
  ASSERT_TRUE(get("/pull?channel=stable&eid=none&version=1&target=any"));
  // A request target carrying an escape sequence cannot write it into the log.
  {
    httplib::Client raw("127.0.0.1", market_->port());
    // Without this the client would percent-encode the raw escape byte, and the server would never
    // receive one.
    raw.set_url_encode(false);
    ASSERT_TRUE(raw.Get("/search?name=%1b[31m\x1b[2J"));
  }
  std::string log;
  // Access lines arrive a little after the answer. This waits for the last request's line, at most
  // 100 times 20 ms, about two seconds.
  for (int i = 0; i < 100; ++i) {
    log = market_->stderr_text();
    if (log.find("[2J") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(log.find("| I | access # 127.0.0.1 \"GET /meta\" 200 "), std::string::npos) << log;
  EXPECT_NE(log.find("\"GET /pull?channel=stable&eid=none&version=1&target=any\" 404 "),
            std::string::npos)
      << log;
  // The two forms are logged differently: %1b is plain text already and stays as sent, while the
  // real byte is written as the four characters \x1b.
  EXPECT_NE(log.find("\"GET /search?name=%1b[31m\\x1b[2J\" 200 "), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

TEST(MarketServerStart, RefusesAPortAnotherServerHolds) {
  TempRoot dir;
  write_sample_market(dir.path());
  MarketProcess first(dir.path());
  ASSERT_TRUE(first.running());
  // If the second server did start, it would run on; timeout then ends it and exits with 124,
  // which fails the check for 1 instead of hanging the test.
  auto second = run_shell("timeout 10 " + shell_quote(VELDRA_MARKET_EXE) + " --root " +
                          shell_quote(dir.path().string()) + " --port " +
                          std::to_string(first.port()));
  EXPECT_EQ(second.code, 1) << second.out << second.err;
  EXPECT_EQ(second.out, "");
  EXPECT_NE(second.err.find("veldra-market: cannot listen on 127.0.0.1 port " +
                            std::to_string(first.port())),
            std::string::npos)
      << second.err;
}

// A stop signal sent as soon as the address is printed (before the accept loop has begun)
// must still end the server; it used to be lost and the server ran on.
TEST(MarketServerStart, StopsOnATermSentRightAfterStart) {
  TempRoot dir;
  write_sample_market(dir.path());
  // Whether the signal arrives before the accept loop depends on timing, so one round could pass
  // by luck.
  for (int round = 0; round < 10; ++round) {
    MarketProcess server(dir.path());
    ASSERT_TRUE(server.running()) << server.stderr_text();
    EXPECT_TRUE(server.stop(std::chrono::seconds(20))) << "round " << round;
  }
}

TEST(MarketServerStart, RefusesAFolderWithoutMarketJson) {
  TempRoot dir;
  // The folder is empty. The constructor still returns when the server refuses to start, and port
  // 0 is the sign of it.
  MarketProcess server(dir.path());
  EXPECT_FALSE(server.running());
  EXPECT_NE(server.stderr_text().find("market.json"), std::string::npos) << server.stderr_text();
}

TEST(MarketServerStart, ReloadsThePackagesOnHangup) {
  TempRoot dir;
  write_sample_market(dir.path());
  MarketProcess server(dir.path());
  ASSERT_TRUE(server.running());
  // Asked once before the reload, so an answer kept from the old packages would show.
  {
    httplib::Client client("127.0.0.1", server.port());
    auto before = client.Get("/search?name=later");
    ASSERT_TRUE(before);
    EXPECT_EQ(before->body, R"({"results":[]})");
  }
  write_bytes(dir.path() / "later.opk", make_opk({{"meta.json", manifest_json("later", "1")}}));
  server.reload();
  httplib::Client client("127.0.0.1", server.port());
  bool found = false;
  // The signal is not answered, so the test asks until the new package shows, up to 200 times with
  // 20 ms between. A request that fails during the reload counts as not found yet and is repeated.
  for (int i = 0; i < 200 && !found; ++i) {
    auto res = client.Get("/search?name=later");
    found = res && res->body.find(R"("eid":"later")") != std::string::npos;
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(found);
}

// The sample market with its standard error going to a pipe that the test reads only when
// it chooses to (`stderr_`, the read end).
class MarketStderrPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    write_sample_market(dir_.path());
    int err[2];
    // O_CLOEXEC keeps these descriptors from leaking into other programs; the server gets the
    // write end as its standard error.
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    stderr_ = err[0];
    // The test's own copy of the write end is closed right after this. While it stayed open,
    // read() would not report the end of the stream after the server exits.
    server_.emplace(dir_.path(), err[1]);
    ::close(err[1]);
    ASSERT_TRUE(server_->running());
  }
  // The server goes first: a closed read end would end it with SIGPIPE at its next line.
  void TearDown() override {
    server_.reset();
    // Still -1 when pipe2 failed, since TearDown runs even after a fatal failure in SetUp.
    if (stderr_ >= 0) ::close(stderr_);
  }

  TempRoot dir_;
  // Optional because the process can start only after SetUp has made the pipe, and so that
  // TearDown can end it before the read end closes.
  std::optional<MarketProcess> server_;
  int stderr_ = -1;
};

// Standard error that nobody reads fills its pipe; requests are still answered, and every
// access line is there once the reader catches up.
TEST_F(MarketStderrPipe, AnswersWhileStandardErrorIsNotRead) {
  // Far more access lines than a pipe holds (64 KiB on Linux).
  const int requests = 2000;
  {
    httplib::Client client("127.0.0.1", server_->port());
    // Turns a server stuck on its log output into a failed request after 30 seconds.
    client.set_read_timeout(30, 0);
    // The part of each line checked in the access log test is already 41 characters for this
    // request, so 2000 lines exceed 82000 bytes, more than the 65536 the pipe holds.
    for (int i = 0; i < requests; ++i) {
      auto res = client.Get("/meta");
      ASSERT_TRUE(res) << "request " << i << ": " << httplib::to_string(res.error());
      ASSERT_EQ(res->status, 200);
    }
  }
  std::string text;
  // Counts over the whole text each time, so a marker split between two reads is counted once its
  // second half has arrived.
  auto lines = [&] {
    size_t n = 0;
    for (size_t at = 0; (at = text.find("| access # ", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  char chunk[65536];
  while (lines() < static_cast<size_t>(requests)) {
    pollfd p{stderr_, POLLIN, 0};
    // Gives up after ten seconds without new data, so lost lines show as a wrong count and not as
    // an endless wait.
    if (::poll(&p, 1, 10'000) <= 0) break;
    ssize_t n = ::read(stderr_, chunk, sizeof(chunk));
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  EXPECT_EQ(lines(), static_cast<size_t>(requests));
  // The count alone would not show a notice about discarded lines.
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_TRUE(server_->stop(std::chrono::seconds(10)));
}

// A standard error nobody reads does not keep the server from stopping either.
TEST_F(MarketStderrPipe, StopsWhileStandardErrorIsNotRead) {
  httplib::Client client("127.0.0.1", server_->port());
  // Nothing reads the pipe in this test, so it is full when the signal arrives and the server has
  // to exit with log lines it cannot write.
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(client.Get("/meta")) << "request " << i;
  EXPECT_TRUE(server_->stop(std::chrono::seconds(20)));
}

}  // namespace
}  // namespace veldra::test_support
