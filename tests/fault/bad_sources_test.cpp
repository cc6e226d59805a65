// Sources that misbehave on purpose, served for real on 127.0.0.1: one that accepts and
// never answers, one that trickles, one that never ends, one that announces an absurd
// length, one that promises a body and stalls. Adding, searching and installing each end
// with an error that names the source, within the bounds, and lose nothing. Cancel and
// progress of package downloads, the validator, and the order of a parallel search are
// checked against the same server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "install/markers.h"
#include "commands/market_install.h"
#include "market_support.h"
#include "sources/active_downloads.h"
#include "http/http_client.h"
#include "sources/search.h"
#include "sources/sources.h"
#include "support/temp_root.h"

namespace veldra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class Mode {
  dead,       // accepts, reads the request, never answers
  trickle,    // headers without a length, then 2 bytes every 500 ms, forever
  endless,    // headers without a length, then 256 KiB every 10 ms, forever
  oversized,  // Content-Length: 1000000000000000, then endless bytes
  lying,      // Content-Length: 4000000, 10 bytes, then silence
  serve,      // `body` after `delay`, then the connection closed
  throttled,  // `body` with its length, 64 KiB every 10 ms
};

// One behaviour for every connection, until destroyed. Each connection has a thread.
class BadServer {
 public:
  explicit BadServer(Mode mode, std::string body = {}, std::chrono::milliseconds delay = 0ms,
                     std::string extra_headers = {})
      : mode_(mode), body_(std::move(body)), delay_(delay), extra_(std::move(extra_headers)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~BadServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int c : clients_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    for (int c : clients_) ::close(c);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The If-None-Match header of the last request ("" when absent).
  std::string last_validator() const {
    std::lock_guard lock(mutex_);
    return validator_;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::lock_guard lock(mutex_);
      clients_.push_back(c);
      workers_.emplace_back([this, c] {
        serve(c);
        ::shutdown(c, SHUT_RDWR);
      });
    }
  }

  bool send_all(int c, std::string_view bytes) {
    while (!bytes.empty() && !stop_) {
      ssize_t n = ::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return !stop_;
  }
  void idle(std::chrono::milliseconds d) {
    for (auto until = std::chrono::steady_clock::now() + d;
         !stop_ && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(5ms);
  }

  void serve(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lock(mutex_);
      const std::string key = "If-None-Match: ";
      auto at = head.find(key);
      validator_ = at == std::string::npos
                       ? ""
                       : head.substr(at + key.size(), head.find("\r\n", at) - at - key.size());
    }
    const std::string open = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + extra_;
    const std::string chunk(256 * 1024, 'x');
    switch (mode_) {
      case Mode::dead:
        idle(3600s);
        return;
      case Mode::trickle:
        if (!send_all(c, open + "Connection: close\r\n\r\n")) return;
        while (send_all(c, "ab")) idle(500ms);
        return;
      case Mode::endless:
        if (!send_all(c, open + "Connection: close\r\n\r\n")) return;
        while (send_all(c, chunk)) idle(10ms);
        return;
      case Mode::oversized:
        if (!send_all(c, open + "Content-Length: 1000000000000000\r\n\r\n")) return;
        while (send_all(c, chunk)) idle(10ms);
        return;
      case Mode::lying:
        if (!send_all(c, open + "Content-Length: 4000000\r\n\r\n0123456789")) return;
        idle(3600s);
        return;
      case Mode::serve:
        idle(delay_);
        send_all(c, open + "Content-Length: " + std::to_string(body_.size()) + "\r\n\r\n" + body_);
        return;
      case Mode::throttled: {
        if (!send_all(c, open + "Content-Length: " + std::to_string(body_.size()) + "\r\n\r\n"))
          return;
        for (size_t at = 0; at < body_.size(); at += 64 * 1024) {
          if (!send_all(c, std::string_view(body_).substr(at, 64 * 1024))) return;
          idle(10ms);
        }
        return;
      }
    }
  }

  Mode mode_;
  std::string body_;
  std::chrono::milliseconds delay_;
  std::string extra_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::string validator_;
  std::vector<int> clients_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// Short bounds, so that every case ends in a few seconds; the stall rule is set long so
// that the deadlines are what ends the slow cases.
sources::DownloadOptions short_bounds() {
  sources::DownloadOptions o;
  o.stall_timeout = 20s;
  o.document_deadline = 1500ms;
  o.package_deadline = 1500ms;
  o.package_deadline_cap = 2500ms;
  return o;
}

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  return out;
}

std::string package(size_t blob_size, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::string blob(blob_size, '\0');
  for (auto& c : blob) c = static_cast<char>(gen());
  return test_support::make_opk(
      {{"meta.json", test_support::manifest_json("notes", "1.0")}, {"blob.bin", blob}});
}

class BadSources : public ::testing::Test {
 protected:
  void configure(const std::vector<config::SourceEntry>& sources) const {
    config::ShellConfig cfg;
    cfg.sources = sources;
    ASSERT_TRUE(config::save_shell_config(root_.path(), cfg).has_value());
  }
  std::string config_text() const { return root_.read("storages/config.json"); }
  fs::path cache() const { return install::package_cache_dir(root_.path()); }

  test_support::TempRoot root_;
  test_support::LogCapture log_{root_.path() / "logs"};
  sources::DownloadDefaultsOverride bounds_{short_bounds()};
};

TEST_F(BadSources, EachKindEndsWithAnErrorNamingTheSourceAndLosesNothing) {
  struct Case {
    Mode mode;
    const char* name;
    // What ends the meta/search document and the package download.
    const char* document_end;
    const char* package_end;
  } cases[] = {
      {Mode::dead, "dead", "deadline of 1500 ms passed", "deadline of 1500 ms passed"},
      {Mode::trickle, "trickling", "deadline of 1500 ms passed", "deadline of 2500 ms passed"},
      {Mode::endless, "endless", "exceeds 8 MiB", "deadline of 2500 ms passed"},
      {Mode::oversized, "oversized", "exceeds 8 MiB", "larger than the free space"},
      // 4 MB declared would allow 1.5 s plus 15 steps; the cap ends it first.
      {Mode::lying, "lying", "deadline of 1500 ms passed", "deadline of 2500 ms passed"},
  };
  configure({{"kept", {}, "http://127.0.0.1:9"}});
  const std::string before = config_text();
  // A package already cached under the name the install would use stays as it was.
  const std::string earlier = package(1000, 1);
  test_support::write_bytes(cache() / "notes_1.0.any", earlier);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BadServer server(c.mode);
    const std::string base = server.base();

    auto added = sources::add_source(base);
    ASSERT_FALSE(added);
    EXPECT_NE(added.error().find(base + "/meta"), std::string::npos) << added.error();
    EXPECT_NE(added.error().find(c.document_end), std::string::npos) << added.error();
    if (c.mode == Mode::endless || c.mode == Mode::oversized)
      EXPECT_TRUE(added.error().starts_with("meta: body of " + base + "/meta exceeds 8 MiB"))
          << added.error();
    EXPECT_EQ(config_text(), before);

    // The search skips the source with a warning naming it, and answers the rest.
    configure({{"bad", {}, base}});
    EXPECT_TRUE(sources::search_market("notes", "").empty());
    auto warned = log_.lines_with("sources: search `bad` failed (" + base + "/search?name=notes)");
    ASSERT_EQ(warned.size(), 1u) << log_.text();
    EXPECT_NE(warned[0].find(c.document_end), std::string::npos) << warned[0];
    configure({{"kept", {}, "http://127.0.0.1:9"}});

    auto installed = install::install_extension(root_.path(), "notes", "1.0", "any", base);
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().find(base + "/pull?"), std::string::npos) << installed.error();
    EXPECT_NE(installed.error().find(c.package_end), std::string::npos) << installed.error();
    EXPECT_EQ(files_in(cache()), std::vector<fs::path>{"notes_1.0.any"});
    EXPECT_EQ(test_support::read_bytes(cache() / "notes_1.0.any"), earlier);
    EXPECT_FALSE(fs::exists(root_.path() / "extensions" / "notes.install"));
    EXPECT_TRUE(sources::active_download_urls().empty());
  }
}

TEST_F(BadSources, PackageProgressIsReportedUpToTheDeclaredLength) {
  const std::string body = package(1 << 20);
  BadServer server(Mode::throttled, body);
  std::vector<std::pair<uint64_t, std::optional<uint64_t>>> seen;
  auto r = install::install_extension(root_.path(), "notes", "1.0", "any", server.base(),
                                      [&](uint64_t received, std::optional<uint64_t> total) {
                                        seen.emplace_back(received, total);
                                      });
  ASSERT_TRUE(r) << r.error();
  ASSERT_GE(seen.size(), 2u);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].second, body.size());
    if (i > 0) EXPECT_GE(seen[i].first, seen[i - 1].first);
  }
  EXPECT_EQ(seen.back().first, body.size());
  EXPECT_EQ(test_support::read_bytes(cache() / "notes_1.0.any"), body);
}

TEST_F(BadSources, CancelledInstallLeavesCacheAndMarkersAsTheyWere) {
  const std::string earlier = package(1000, 1);
  test_support::write_bytes(cache() / "notes_1.0.any", earlier);
  // About 4 MiB at 6.4 MB/s: long enough to be cancelled in the middle.
  BadServer server(Mode::throttled, package(4 << 20));
  const std::string pull = install::pull_url(server.base(), "notes", "1.0", "any");

  std::atomic<bool> halfway{false};
  std::thread canceller([&] {
    while (!halfway) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(sources::cancel_downloads("http://elsewhere/pull"), 0u);
    EXPECT_EQ(sources::cancel_downloads(pull), 1u);
  });
  auto r = install::install_extension(root_.path(), "notes", "1.0", "any", server.base(),
                                      [&](uint64_t received, std::optional<uint64_t>) {
                                        if (received > (1 << 20)) halfway = true;
                                      });
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), install::kCancelled);
  EXPECT_EQ(files_in(cache()), std::vector<fs::path>{"notes_1.0.any"});
  EXPECT_EQ(test_support::read_bytes(cache() / "notes_1.0.any"), earlier);
  EXPECT_FALSE(fs::exists(root_.path() / "extensions" / "notes.install"));
  EXPECT_EQ(sources::cancel_downloads(std::nullopt), 0u);  // nothing left running
}

TEST_F(BadSources, DownloadCarriesStatusEtagAndTheValidator) {
  BadServer server(Mode::serve, R"({"rid":"x"})", 0ms, "ETag: \"v1\"\r\n");
  sources::DownloadRequest request = sources::document_request("meta");
  auto first = sources::download(server.base() + "/meta", request);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->etag, "\"v1\"");
  EXPECT_EQ(first->body, R"({"rid":"x"})");
  EXPECT_EQ(server.last_validator(), "");

  request.etag = first->etag;
  ASSERT_TRUE(sources::download(server.base() + "/meta", request));
  EXPECT_EQ(server.last_validator(), "\"v1\"");
  // A validator that would split the request into further headers is not sent.
  request.etag = "\"v1\"\r\nX-Evil: 1";
  ASSERT_TRUE(sources::download(server.base() + "/meta", request));
  EXPECT_EQ(server.last_validator(), "");
}

TEST_F(BadSources, ParallelSearchKeepsConfigurationOrder) {
  const std::string answer =
      R"({"results":[{"eid":"E","releases":[{"version":"1"}]}]})";
  // The first source answers last; the dead one costs its own deadline only.
  BadServer slow(Mode::serve, answer, 600ms), fast(Mode::serve, answer), dead(Mode::dead);
  configure({{"slow", {}, slow.base()}, {"dead", {}, dead.base()}, {"fast", {}, fast.base()}});
  auto rows = sources::search_market("e", "");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].url, slow.base());
  EXPECT_EQ(rows[1].url, fast.base());
}

}  // namespace
}  // namespace veldra
