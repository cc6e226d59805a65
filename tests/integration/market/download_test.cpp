// The HTTP client against real servers on 127.0.0.1: what it sends, what it returns, how
// it follows redirects, and how each kind of failure reads.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <thread>

#include "fixture_server.h"
#include "market_support.h"
#include "http/http_client.h"
#include "sources/search.h"
#include "sources/sources.h"
#include "support/temp_root.h"

namespace veldra::sources {
namespace {

using test_support::FixtureServer;

TEST(Download, ReturnsTheBodyWhateverTheStatus) {
  FixtureServer server;
  const std::string html = "<html><body>not here</body></html>";
  server.on("/json", FixtureServer::ok(R"({"rid":"x"})"));
  server.on("/missing", FixtureServer::status(404, html));
  server.on("/broken", FixtureServer::status(500, "oops", "text/plain"));
  struct Case {
    const char* path;
    std::string body;
  } cases[] = {{"/json", R"({"rid":"x"})"}, {"/missing", html}, {"/broken", "oops"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = download(server.base() + c.path);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.body);
  }
}

TEST(Download, EmptyBodyIsAnEmptyResultAndLogged) {
  test_support::TempRoot root;
  test_support::LogCapture log(root.path() / "logs");
  FixtureServer server;
  server.on("/empty", FixtureServer::ok(""));
  const std::string url = server.base() + "/empty";
  auto got = download(url);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(log.lines_with("| T | app # winhttp.download: GET " + url).size(), 1u);
  EXPECT_EQ(log.lines_with("| D | app # winhttp.download: 0 bytes from " + url).size(), 1u);
}

TEST(Download, BinaryBodyArrivesWhole) {
  FixtureServer server;
  std::string body(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131) ^ (i >> 9));
  server.on("/big", FixtureServer::ok(body, "application/octet-stream"));
  auto got = download(server.base() + "/big");
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->size(), body.size());
  EXPECT_TRUE(*got == body);
}

TEST(Download, SendsPathQueryAndFragmentAsWritten) {
  FixtureServer server;
  struct Case {
    std::string suffix;  // after "http://127.0.0.1:<port>"
    std::string target;  // what the server must see
  } cases[] = {
      {"", "/"},
      {"/meta", "/meta"},
      {"/search?name=a%20b&lang=zh-CN", "/search?name=a%20b&lang=zh-CN"},
      {"/a/b?x=1#frag", "/a/b?x=1#frag"},
      {"//pull?channel=stable", "//pull?channel=stable"},
      {"/a/../b/./c", "/a/../b/./c"},
      // Bytes that cannot stand in a request line are escaped, nothing else.
      {"/with space?q=\xC3\xBC", "/with%20space?q=%C3%BC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    server.on(c.target, FixtureServer::ok("hit"));
    auto got = download(server.base() + c.suffix);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, "hit");
    EXPECT_EQ(server.targets().back(), c.target);
  }
  const std::string head = server.heads().back();
  EXPECT_NE(head.find("GET "), std::string::npos);
  EXPECT_NE(head.find("\r\nUser-Agent: Veldra\r\n"), std::string::npos) << head;
}

TEST(Download, FollowsRedirectsOfEveryKind) {
  FixtureServer server;
  server.on("/new", FixtureServer::ok("moved here"));
  for (int code : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(code);
    const std::string from = "/old" + std::to_string(code);
    server.on(from, FixtureServer::redirect(code, "/new"));
    auto got = download(server.base() + from);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, "moved here");
    auto targets = server.targets();
    ASSERT_GE(targets.size(), 2u);
    EXPECT_EQ(targets[targets.size() - 2], from);
    EXPECT_EQ(targets.back(), "/new");
  }
}

TEST(Download, FollowsTenRedirectsButNotEleven) {
  FixtureServer server;
  for (int i = 0; i < 11; ++i)
    server.on("/r" + std::to_string(i), FixtureServer::redirect(302, "/r" + std::to_string(i + 1)));
  server.on("/r11", FixtureServer::ok("end"));

  auto ten = download(server.base() + "/r1");  // r1 .. r10 redirect, r11 answers
  ASSERT_TRUE(ten.has_value()) << ten.error();
  EXPECT_EQ(*ten, "end");

  size_t before = server.targets().size();
  auto eleven = download(server.base() + "/r0");
  ASSERT_FALSE(eleven.has_value());
  EXPECT_EQ(eleven.error(), server.base() +
                                "/r0: curl_easy_perform failed: Maximum (10) redirects followed "
                                "(curl error 47)");
  EXPECT_EQ(server.targets().size() - before, 11u);
}

TEST(Download, RefusedConnectionReadsAsCurlFailure) {
  uint16_t port;
  {
    FixtureServer gone;
    port = gone.port();
  }  // closed again: nothing listens there
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/meta";
  auto got = download(url);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().starts_with(url + ": curl_easy_perform failed: ")) << got.error();
  EXPECT_TRUE(got.error().ends_with(" (curl error 7)")) << got.error();
}

TEST(Download, ServerThatNeverAnswersFailsAfterTheStallTime) {
  FixtureServer server;
  server.on("/slow", FixtureServer::hang());
  DownloadOptions options;
  options.stall_timeout = std::chrono::seconds(1);
  auto got = download(server.base() + "/slow", options);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().starts_with(server.base() + "/slow: curl_easy_perform failed: "))
      << got.error();
  EXPECT_TRUE(got.error().ends_with(" (curl error 28)")) << got.error();
}

// A redirect the client may not follow is an error naming where it pointed, never an
// answer holding the redirect's own body; a redirect status without a Location stays an
// answer.
TEST(Download, RedirectsNotFollowedAreErrors) {
  FixtureServer server;
  server.on("/ftp", FixtureServer::redirect(302, "ftp://127.0.0.1/file"));
  server.on("/mail", FixtureServer::redirect(301, "mailto:x@y"));
  server.on("/escape", FixtureServer::redirect(307, "gopher://h/\x1b[2J"));
  server.on("/none", {"HTTP/1.1 302 Found\r\nContent-Length: 5\r\nConnection: close\r\n\r\nmoved",
                      false});
  struct Case {
    const char* target;
    const char* location;  // nullptr: the answer stands
  } cases[] = {
      {"/ftp", "ftp://127.0.0.1/file"},
      {"/mail", "mailto:x@y"},
      {"/escape", "gopher://h/\\u{1b}[2J"},
      {"/none", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto got = download(server.base() + c.target);
    if (!c.location) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, "moved");
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(),
              server.base() + c.target + ": redirect to " + c.location + " not followed");
  }
}

// IPv4 addresses reach the same server in every spelling the system resolver takes;
// other hosts made of digits are still names.
TEST(Download, AcceptsEveryIpv4Spelling) {
  FixtureServer server;
  server.on("/meta", FixtureServer::ok("here"));
  const std::string port = std::to_string(server.port());
  for (const char* host : {"127.0.0.1", "127.1", "127.0.1", "0x7f.0.0.1", "0177.0.0.1",
                           "2130706433", "0x7F000001"}) {
    SCOPED_TRACE(host);
    auto got = download(std::string("http://") + host + ":" + port + "/meta");
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, "here");
  }
  // The system's inet_aton also takes text after a blank; such a host is not an address
  // and libcurl refuses it before any request.
  const size_t before = server.targets().size();
  auto trailing = download("http://127.1 x:" + port + "/meta");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_TRUE(trailing.error().starts_with("http://127.1 x:" + port + "/meta: curl_url_set failed"))
      << trailing.error();
  EXPECT_EQ(server.targets().size(), before);
}

// Hosts that the parser keeps as written but that libcurl would read as user-info, query
// or fragment are refused instead of sending the request elsewhere.
TEST(Download, RefusesHostsThatWouldChangeMeaning) {
  FixtureServer server;
  const std::string port = std::to_string(server.port());
  for (std::string url :
       {"http://user@127.0.0.1:" + port + "/x", "http://127.0.0.1?q:" + port + "/x",
        "http://127.0.0.1#f:" + port + "/x"}) {
    SCOPED_TRACE(url);
    auto got = download(url);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().starts_with(url + ": curl_url_set failed: ")) << got.error();
  }
  EXPECT_TRUE(server.targets().empty());
}

// Proxy settings come from the environment, as curl reads them.
TEST(Download, UsesTheProxyFromTheEnvironment) {
  FixtureServer proxy;
  proxy.on("http://market.invalid/meta", FixtureServer::ok("via proxy"));
  ::setenv("http_proxy", proxy.base().c_str(), 1);
  ::setenv("no_proxy", "", 1);
  auto got = download("http://market.invalid/meta");
  ::unsetenv("http_proxy");
  ::unsetenv("no_proxy");
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, "via proxy");
}

// An HTTPS server signed by the test's own CA, on a thread of the test.
class TlsServer {
 public:
  explicit TlsServer(const test_support::TestCa& ca)
      : server_(ca.server_pem.c_str(), ca.server_key.c_str()) {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TlsServer() {
    server_.stop();
    thread_.join();
  }
  httplib::SSLServer& server() { return server_; }
  std::string base(const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(port_);
  }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
};

class DownloadTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test_support::TempRoot();
    ca_ = test_support::TestCa::make(dir_->path() / "ca");
  }
  static void TearDownTestSuite() { delete dir_; }
  DownloadOptions trusting() const {
    DownloadOptions o;
    o.ca_file = ca_.ca_pem;
    return o;
  }
  static inline test_support::TempRoot* dir_ = nullptr;
  static inline test_support::TestCa ca_;
};

TEST_F(DownloadTls, TrustsOnlyWhatItIsToldTo) {
  TlsServer tls(ca_);
  tls.server().Get("/meta", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"rid":"secure"})", "application/json");
  });
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto got = download(tls.base(host) + "/meta", trusting());
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, R"({"rid":"secure"})");
  }
  // The system store does not know the test CA: verification fails, nothing is returned.
  auto untrusted = download(tls.base() + "/meta");
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_TRUE(untrusted.error().ends_with(" (curl error 60)")) << untrusted.error();
}

TEST_F(DownloadTls, NeverStepsDownFromHttpsToHttp) {
  TlsServer tls(ca_);
  FixtureServer plain;
  plain.on("/new", FixtureServer::ok("plain text"));
  tls.server().Get("/down", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain.base() + "/new", 302);
    res.set_content("redirect refused", "text/plain");
  });
  tls.server().Get("/up", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure again", "text/plain");
  });
  plain.on("/to-https", FixtureServer::redirect(302, tls.base() + "/up"));

  auto down = download(tls.base() + "/down", trusting());
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error(),
            tls.base() + "/down: redirect to " + plain.base() + "/new not followed");
  EXPECT_TRUE(plain.targets().empty());

  auto up = download(plain.base() + "/to-https", trusting());
  ASSERT_TRUE(up.has_value()) << up.error();
  EXPECT_EQ(*up, "secure again");
}

// The commands use the default options; the test seam points them at the test CA, as the
// system store would trust a real market's certificate.
TEST_F(DownloadTls, SourcesAndSearchWorkOverHttps) {
  TlsServer tls(ca_);
  tls.server().Get("/meta", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"rid":"secure"})", "application/json");
  });
  tls.server().Get("/search", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(R"({"results":[{"eid":")" + req.get_param_value("name") +
                        R"(","releases":[{"version":"1"}]}]})",
                    "application/json");
  });
  test_support::TempRoot root;
  DownloadDefaultsOverride trust(trusting());
  auto added = add_source(tls.base("localhost"));
  ASSERT_TRUE(added.has_value()) << added.error();
  EXPECT_EQ(added->url, tls.base("localhost"));
  auto rows = search_market("secure", "");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].eid, "secure");
}

TEST(DownloadStall, SearchSkipsASourceThatNeverAnswers) {
  test_support::TempRoot root;
  test_support::LogCapture log(root.path() / "logs");
  FixtureServer silent, good;
  silent.on("/search?name=x", FixtureServer::hang());
  good.on("/search?name=x",
          FixtureServer::ok(R"({"results":[{"eid":"x","releases":[{"version":"1"}]}]})"));
  root.write("storages/config.json", R"({"sources":[{"rid":"silent","url":")" + silent.base() +
                                         R"("},{"rid":"good","url":")" + good.base() + R"("}]})");
  DownloadOptions quick;
  quick.stall_timeout = std::chrono::seconds(1);
  DownloadDefaultsOverride shorter(quick);
  auto rows = search_market("x", "");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].url, good.base());
  EXPECT_EQ(log.lines_with("| W | app # sources: search `silent` failed (" + silent.base() +
                           "/search?name=x): ")
                .size(),
            1u);
}

}  // namespace
}  // namespace veldra::sources
