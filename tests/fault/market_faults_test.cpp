// A market that misbehaves on the wire: it drops the connection in the middle of the body,
// announces a Content-Length the body does not have, or trickles its bytes. The client
// either answers the whole body or an error; an install from such a market queues nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "install/markers.h"
#include "commands/market_install.h"
#include "market_support.h"
#include "http/http_client.h"
#include "support/temp_root.h"

namespace veldra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Serves one scripted answer to every connection: `raw` sent in pieces of `piece` bytes with
// `pause` between them, then the connection closed (whatever the headers promised).
class RawServer {
 public:
  RawServer(std::string raw, size_t piece, std::chrono::milliseconds pause)
      : raw_(std::move(raw)), piece_(piece), pause_(pause) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~RawServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      std::string head;
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      for (size_t at = 0; at < raw_.size() && !stop_; at += piece_) {
        if (::send(c, raw_.data() + at, std::min(piece_, raw_.size() - at), MSG_NOSIGNAL) < 0)
          break;
        if (at + piece_ < raw_.size()) std::this_thread::sleep_for(pause_);
      }
      ::close(c);
    }
  }

  std::string raw_;
  size_t piece_;
  std::chrono::milliseconds pause_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string response(const std::string& body, size_t announced) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
         std::to_string(announced) + "\r\nConnection: close\r\n\r\n" + body;
}

// A package of about 64 KiB: its bytes do not compress, so the transfer is that long.
std::string package() {
  std::mt19937 gen(11);
  std::string blob(64 * 1024, '\0');
  for (auto& c : blob) c = static_cast<char>(gen());
  return test_support::make_opk(
      {{"meta.json", test_support::manifest_json("notes", "1.0")}, {"blob.bin", blob}});
}

TEST(MarketFaults, DownloadAnswersTheWholeBodyOrAnError) {
  const std::string body = package();
  sources::DownloadOptions quick;
  quick.stall_timeout = 1500ms;
  struct Case {
    std::string name;
    std::string raw;
    size_t piece;
    std::chrono::milliseconds pause;
    // The bytes answered, or nullopt for an error.
    std::optional<std::string> answer;
  } cases[] = {
      {"dropped mid-body", response(body, body.size()).substr(0, 200 + body.size() / 2), 1 << 20,
       0ms, std::nullopt},
      {"Content-Length longer than the body", response(body, body.size() + 500), 1 << 20, 0ms,
       std::nullopt},
      // The announced length is the message: what follows it is not read. The install
      // below shows the shortened package is then refused.
      {"Content-Length shorter than the body", response(body, body.size() - 100), 1 << 20, 0ms,
       body.substr(0, body.size() - 100)},
      {"trickled in 512-byte pieces", response(body, body.size()), 512, 5ms, body},
      // Headers, then silence past the stall time (curl judges a stall on its averaged
      // receive speed, so the silence comes before any body byte).
      {"stalls longer than allowed", response(body, body.size()),
       response(body, body.size()).size() - body.size(), 4000ms, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.raw, c.piece, c.pause);
    auto got = sources::download(server.base() + "/pull", quick);
    if (c.answer) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_TRUE(*got == *c.answer) << got->size() << " bytes, expected " << c.answer->size();
    } else {
      // Never a shortened (or padded) body passed off as the whole one.
      ASSERT_FALSE(got) << "answered " << got->size() << " bytes of " << body.size();
      EXPECT_FALSE(got.error().empty());
    }
  }
}

TEST(MarketFaults, InstallFromABrokenTransferQueuesNothing) {
  const std::string body = package();
  sources::DownloadOptions quick;
  quick.stall_timeout = 1500ms;
  sources::DownloadDefaultsOverride defaults(quick);
  struct Case {
    std::string name;
    std::string raw;
  } cases[] = {
      {"dropped mid-body", response(body, body.size()).substr(0, 200 + body.size() / 2)},
      {"Content-Length longer than the body", response(body, body.size() + 500)},
      {"Content-Length shorter than the body", response(body, body.size() - 100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempRoot root;
    RawServer server(c.raw, 1 << 20, 0ms);
    auto r = install::install_extension(root.path(), "notes", "1.0", "any", server.base());
    ASSERT_FALSE(r);
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(install::package_cache_dir(root.path()), ec) || ec);
    EXPECT_FALSE(fs::exists(root.path() / "extensions" / "notes.install"));
  }
  // The same package trickled slowly but steadily is queued whole.
  test_support::TempRoot root;
  RawServer server(response(body, body.size()), 1024, 10ms);
  auto r = install::install_extension(root.path(), "notes", "1.0", "any", server.base());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(test_support::read_bytes(install::package_cache_dir(root.path()) / "notes_1.0.any"), body);
}

}  // namespace
}  // namespace veldra
