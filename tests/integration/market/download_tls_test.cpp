// The HTTP client over TLS against an HTTPS server of the test's own CA, and the proxy
// from the environment: both as libcurl sees them (the Windows client takes its proxy
// from the user's settings and trusts the system store only).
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

}  // namespace
}  // namespace veldra::sources
