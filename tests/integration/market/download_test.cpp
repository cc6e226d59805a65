// The HTTP client against real servers on 127.0.0.1: what it sends, what it returns, how
// it follows redirects, the bounds of each download, and how each kind of failure reads.
// The same cases run against libcurl on Linux and WinHTTP on Windows.
#include <gtest/gtest.h>
#include <zlib.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <atomic>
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
using namespace std::chrono_literals;

// A transfer failure reads "<url>: <step> failed: <system text> (<kind> <code>)": the step
// and the code are the system client's own.
struct Failure {
  const char* step;
  int code;  // -1: any
};
#ifdef _WIN32
constexpr const char* kCodeKind = "os error";
constexpr Failure kRefused{"WinHttpSendRequest", 12029};       // ERROR_WINHTTP_CANNOT_CONNECT
constexpr Failure kStalled{"WinHttpReceiveResponse", 12002};   // ERROR_WINHTTP_TIMEOUT
constexpr Failure kTooManyRedirects{"WinHttpReceiveResponse", 12156};
constexpr Failure kBadHost{"WinHttpConnect", 12005};           // ERROR_WINHTTP_INVALID_URL
#else
constexpr const char* kCodeKind = "curl error";
constexpr Failure kRefused{"curl_easy_perform", 7};
constexpr Failure kStalled{"curl_easy_perform", 28};
constexpr Failure kTooManyRedirects{"curl_easy_perform", 47};
constexpr Failure kBadHost{"curl_url_set", -1};
#endif

::testing::AssertionResult fails_with(const Result<std::string>& got, const std::string& url,
                                      Failure f) {
  if (got) return ::testing::AssertionFailure() << "an answer: " << *got;
  const std::string& e = got.error();
  if (!e.starts_with(url + ": " + f.step + " failed: "))
    return ::testing::AssertionFailure() << "not a " << f.step << " failure for " << url << ": " << e;
  if (f.code >= 0 && !e.ends_with(" (" + std::string(kCodeKind) + " " + std::to_string(f.code) + ")"))
    return ::testing::AssertionFailure() << "not code " << f.code << ": " << e;
  return ::testing::AssertionSuccess();
}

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
  EXPECT_EQ(eleven.error(), server.base() + "/r0: " + kTooManyRedirects.step +
                                " failed: Maximum (10) redirects followed (" + kCodeKind + " " +
                                std::to_string(kTooManyRedirects.code) + ")");
  EXPECT_EQ(server.targets().size() - before, 11u);
}

TEST(Download, RefusedConnectionReadsAsTransferFailure) {
  uint16_t port;
  {
    FixtureServer gone;
    port = gone.port();
  }  // closed again: nothing listens there
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/meta";
  EXPECT_TRUE(fails_with(download(url), url, kRefused));
}

TEST(Download, ServerThatNeverAnswersFailsAfterTheStallTime) {
  FixtureServer server;
  server.on("/slow", FixtureServer::hang());
  DownloadOptions options;
  options.stall_timeout = std::chrono::seconds(1);
  EXPECT_TRUE(fails_with(download(server.base() + "/slow", options), server.base() + "/slow",
                         kStalled));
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
  // and is refused before any request.
  const size_t before = server.targets().size();
  const std::string trailing = "http://127.1 x:" + port + "/meta";
  EXPECT_TRUE(fails_with(download(trailing), trailing, kBadHost));
  EXPECT_EQ(server.targets().size(), before);
}

// Hosts that the parser keeps as written but that a URL reader (libcurl's, or a proxy's)
// would read as user-info, query or fragment are refused instead of sending the request
// elsewhere.
TEST(Download, RefusesHostsThatWouldChangeMeaning) {
  FixtureServer server;
  const std::string port = std::to_string(server.port());
  for (std::string url :
       {"http://user@127.0.0.1:" + port + "/x", "http://127.0.0.1?q:" + port + "/x",
        "http://127.0.0.1#f:" + port + "/x"}) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(fails_with(download(url), url, kBadHost));
  }
  EXPECT_TRUE(server.targets().empty());
}

#ifdef _WIN32
// The current user's proxy settings as the system keeps them (the binary value
// DefaultConnectionSettings: version 0x46, a counter, flags, then the proxy, the bypass
// list and the configuration script URL, each a 32-bit length and its bytes), set for the
// life of the object and put back as they were afterwards.
class UserProxySettings {
 public:
  UserProxySettings(const std::string& proxy, const std::string& bypass) {
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_READ | KEY_WRITE,
                              nullptr, &key_, nullptr),
              ERROR_SUCCESS);
    DWORD size = 0;
    if (RegQueryValueExW(key_, kValue, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
      previous_.emplace(size, '\0');
      RegQueryValueExW(key_, kValue, nullptr, nullptr, reinterpret_cast<BYTE*>(previous_->data()),
                       &size);
    }
    std::string blob;
    const auto word = [&](uint32_t v) { blob.append(reinterpret_cast<const char*>(&v), 4); };
    constexpr uint32_t kDirect = 1, kFixedProxy = 2;
    word(0x46);
    word(0);
    word(kDirect | kFixedProxy);
    word(static_cast<uint32_t>(proxy.size()));
    blob += proxy;
    word(static_cast<uint32_t>(bypass.size()));
    blob += bypass;
    word(0);  // no configuration script
    blob.append(32, '\0');
    EXPECT_EQ(RegSetValueExW(key_, kValue, 0, REG_BINARY,
                             reinterpret_cast<const BYTE*>(blob.data()),
                             static_cast<DWORD>(blob.size())),
              ERROR_SUCCESS);
  }
  ~UserProxySettings() {
    if (previous_)
      RegSetValueExW(key_, kValue, 0, REG_BINARY, reinterpret_cast<const BYTE*>(previous_->data()),
                     static_cast<DWORD>(previous_->size()));
    else
      RegDeleteValueW(key_, kValue);
    RegCloseKey(key_);
  }
  UserProxySettings(const UserProxySettings&) = delete;
  UserProxySettings& operator=(const UserProxySettings&) = delete;

 private:
  static constexpr const wchar_t* kKey =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
  static constexpr const wchar_t* kValue = L"DefaultConnectionSettings";
  HKEY key_ = nullptr;
  std::optional<std::string> previous_;
};

// A fixed proxy in the user's settings carries the request; a host on its bypass list is
// asked directly.
TEST(Download, UsesTheUsersProxySettings) {
  FixtureServer proxy;
  // The absolute form of the target, with or without the default port.
  proxy.on("http://market.invalid/meta", FixtureServer::ok("via proxy"));
  proxy.on("http://market.invalid:80/meta", FixtureServer::ok("via proxy"));
  const std::string address = "127.0.0.1:" + std::to_string(proxy.port());
  {
    UserProxySettings settings(address, "");
    auto got = download("http://market.invalid/meta");
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, "via proxy");
  }
  {
    UserProxySettings settings(address, "*.invalid");
    auto got = download("http://market.invalid/meta");
    EXPECT_FALSE(got.has_value());
  }
  ASSERT_EQ(proxy.targets().size(), 1u);
  EXPECT_TRUE(proxy.targets()[0].starts_with("http://market.invalid")) << proxy.targets()[0];
}
#endif

// Each bound ends its download with the text that names it, whether the server declared a
// length, sends without one, trickles, or says nothing at all.
TEST(DownloadBounds, EachBoundEndsTheDownloadWithItsText) {
  FixtureServer server;
  server.on("/declared", FixtureServer::ok(std::string(2000, 'x')));
  server.on("/undeclared", FixtureServer::stall_after(
                               "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(2000, 'y')));
  server.on("/trickle", FixtureServer::trickle("ab", 100ms));
  server.on("/silent", FixtureServer::hang());
  server.on("/headers-only", FixtureServer::stall_after("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n"));
  struct Case {
    const char* path;
    std::optional<uint64_t> limit;
    std::chrono::milliseconds deadline;
    std::string error;  // after "<url>: " (or "meta: body of <url> " for the limit)
  } cases[] = {
      {"/declared", 1000, 0ms, "exceeds 1000 bytes"},
      {"/undeclared", 1000, 0ms, "exceeds 1000 bytes"},
      {"/trickle", std::nullopt, 700ms, "deadline of 700 ms passed"},
      {"/silent", std::nullopt, 700ms, "deadline of 700 ms passed"},
      {"/headers-only", std::nullopt, 700ms, "deadline of 700 ms passed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string url = server.base() + c.path;
    DownloadRequest request = document_request("meta");
    request.limit = c.limit;
    request.deadline = c.deadline;
    const auto began = std::chrono::steady_clock::now();
    auto got = download(url, request);
    ASSERT_FALSE(got.has_value());
    if (c.limit)
      EXPECT_EQ(got.error(), "meta: body of " + url + " " + c.error);
    else
      EXPECT_EQ(got.error(), url + ": " + c.error);
    // The deadline ends a blocked wait too, well before the stall time (30 s).
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  }
}

// A body shorter than its declared length is a failed transfer, never an answer.
TEST(DownloadBounds, BodyShorterThanDeclaredFails) {
  FixtureServer server;
  server.on("/short", {"HTTP/1.1 200 OK\r\nContent-Length: 4000000\r\nConnection: close\r\n\r\n"
                       "0123456789",
                       false});
  const std::string url = server.base() + "/short";
  auto got = download(url);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().starts_with(url + ": ")) << got.error();
}

// Cancel ends a download while the body flows and while the call waits for an answer.
TEST(DownloadBounds, CancelEndsTheDownloadWhereverItIs) {
  FixtureServer server;
  server.on("/flowing", FixtureServer::trickle(std::string(64 * 1024, 'z'), 10ms));
  server.on("/waiting", FixtureServer::hang());
  // Where closing the request does not end a blocked call at once (Wine), the call ends
  // by the stall time and then reads as cancelled; keep that short.
  DownloadOptions quick = download_defaults();
  quick.stall_timeout = 3s;
  DownloadDefaultsOverride shorter(quick);
  for (const char* path : {"/flowing", "/waiting"}) {
    SCOPED_TRACE(path);
    const std::string url = server.base() + path;
    DownloadRequest request = package_request([](std::string_view) -> Result<> { return {}; });
    request.cancel = make_cancel_token();
    uint64_t seen = 0;
    request.progress = [&](uint64_t received, std::optional<uint64_t>) { seen = received; };
    std::thread canceller([&] {
      std::this_thread::sleep_for(400ms);
      request.cancel->store(true);
    });
    auto got = download(url, request);
    canceller.join();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), url + ": cancelled");
    EXPECT_TRUE(is_cancelled_error(got.error()));
    if (std::string_view(path) == "/flowing") {
      EXPECT_GT(seen, 0u);
    }
  }
}

// A package goes to the sink piece by piece, its declared length is checked first, and
// progress climbs to the declared length.
TEST(DownloadSink, SinkProgressAndLengthCheck) {
  FixtureServer server;
  std::string body(1 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + (i >> 12));
  server.on("/pkg", FixtureServer::ok(body, "application/octet-stream"));
  const std::string url = server.base() + "/pkg";

  std::string sunk;
  std::vector<std::pair<uint64_t, std::optional<uint64_t>>> seen;
  DownloadRequest request = package_request([&](std::string_view bytes) -> Result<> {
    sunk.append(bytes);
    return {};
  });
  request.progress = [&](uint64_t received, std::optional<uint64_t> total) {
    seen.emplace_back(received, total);
  };
  std::optional<uint64_t> checked;
  request.check_length = [&](uint64_t declared) -> Result<> {
    checked = declared;
    return {};
  };
  auto got = download(url, request);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->status, 200);
  EXPECT_TRUE(got->body.empty());
  EXPECT_EQ(got->received, body.size());
  EXPECT_TRUE(sunk == body);
  EXPECT_EQ(checked, body.size());
  ASSERT_FALSE(seen.empty());
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].second, body.size());
    if (i > 0) {
      EXPECT_GE(seen[i].first, seen[i - 1].first);
    }
  }
  EXPECT_EQ(seen.back().first, body.size());

  // The check refuses: nothing reaches the sink and the caller's text names the URL.
  sunk.clear();
  request.check_length = [](uint64_t) -> Result<> { return std::unexpected("too large"); };
  auto refused = download(url, request);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), url + ": too large");
  EXPECT_TRUE(sunk.empty());

  // A sink that fails ends the transfer with its own text.
  request.check_length = nullptr;
  request.sink = [](std::string_view) -> Result<> { return std::unexpected("disk full"); };
  auto failed = download(url, request);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "disk full");
}

// The answer carries the status and the ETag; a validator goes back as If-None-Match unless
// it would split the request.
TEST(DownloadSink, StatusEtagAndValidator) {
  FixtureServer server;
  server.on("/meta", {"HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nContent-Length: 2\r\n"
                      "Connection: close\r\n\r\n{}",
                      false});
  server.on("/gone", FixtureServer::status(404, "no"));
  const std::string url = server.base() + "/meta";
  DownloadRequest request = document_request("meta");
  auto first = download(url, request);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->etag, "\"v1\"");
  EXPECT_EQ(first->body, "{}");
  EXPECT_EQ(server.heads().back().find("If-None-Match"), std::string::npos);

  auto gone = download(server.base() + "/gone", request);
  ASSERT_TRUE(gone.has_value()) << gone.error();
  EXPECT_EQ(gone->status, 404);
  EXPECT_EQ(gone->etag, "");

  request.etag = first->etag;
  ASSERT_TRUE(download(url, request).has_value());
  EXPECT_NE(server.heads().back().find("\r\nIf-None-Match: \"v1\"\r\n"), std::string::npos)
      << server.heads().back();
  request.etag = "\"v1\"\r\nX-Evil: 1";
  ASSERT_TRUE(download(url, request).has_value());
  EXPECT_EQ(server.heads().back().find("If-None-Match"), std::string::npos);
  EXPECT_EQ(server.heads().back().find("X-Evil"), std::string::npos);
}

std::string gzip_of(const std::string& plain) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, plain.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string gzip_reply(const std::string& bytes) {
  return "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
         std::to_string(bytes.size()) + "\r\nConnection: close\r\n\r\n" + bytes;
}

// Documents ask for gzip and are inflated; the limit holds for the inflated bytes, and a
// body that is no gzip stream is an error.
TEST(DownloadSink, GzipDocumentsAreInflatedWithinTheLimit) {
  FixtureServer server;
  const std::string json = R"({"results":[)" + std::string(5000, ' ') + "]}";
  const std::string packed = gzip_of(json);
  const std::string bomb = gzip_of(std::string(4 << 20, '0'));
  std::string corrupt = packed;
  corrupt[corrupt.size() / 2] ^= 0x55;
  corrupt[corrupt.size() / 2 + 1] ^= 0x55;
  server.on("/json", {gzip_reply(packed), false});
  server.on("/bomb", {gzip_reply(bomb), false});
  server.on("/corrupt", {gzip_reply(corrupt), false});
  server.on("/truncated", {gzip_reply(packed.substr(0, packed.size() / 2)), false});

  DownloadRequest request = document_request("search");
  request.limit = 1 << 20;
  auto got = download(server.base() + "/json", request);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->body, json);
  EXPECT_NE(server.heads().back().find("Accept-Encoding: gzip"), std::string::npos)
      << server.heads().back();

  auto bombed = download(server.base() + "/bomb", request);
  ASSERT_FALSE(bombed.has_value());
  EXPECT_EQ(bombed.error(), "search: body of " + server.base() + "/bomb exceeds 1 MiB");

  for (const char* path : {"/corrupt", "/truncated"}) {
    SCOPED_TRACE(path);
    auto bad = download(server.base() + path, request);
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().starts_with(server.base() + path + ": ")) << bad.error();
  }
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
