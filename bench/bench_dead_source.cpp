// Market search over 3 sources of which one accepts and never answers: the search costs
// that source's deadline, not the sum (counters: total_ms, deadline_ms, ratio). The two
// live sources and the dead one are served in-process on 127.0.0.1; the deadline is set
// to 3 s (the program's is 60 s) so that a run stays short.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "log/log.h"
#include "platform/paths.h"
#include "http/http_client.h"
#include "sources/search.h"

namespace {

using namespace std::chrono_literals;

// Answers every request with `body` after `delay`, or never when `dead`.
class Server {
 public:
  // The port is left at 0, so bind takes a free one and getsockname reads it back. The socket
  // already listens before the thread starts, so a client can connect as soon as the constructor
  // returns.
  Server(bool dead, std::chrono::milliseconds delay) : dead_(dead), delay_(delay) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  // Shutting the socket down makes the blocked accept fail, which ends loop(). The join comes
  // before held_ is walked, because loop() appends to it without a lock.
  ~Server() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : held_) ::close(c);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      if (dead_) {
        // The connection is kept open so that the client sees neither an answer nor an end of
        // stream. Closing it here would let the search give up at once instead of waiting for its
        // deadline.
        held_.push_back(c);
        continue;
      }
      char buf[4096];
      ::recv(c, buf, sizeof buf, 0);
      // Connections are served one after another on this thread, so the delay also holds up any
      // that are queued behind this one.
      std::this_thread::sleep_for(delay_);
      const std::string body = R"({"results":[{"eid":"e","releases":[{"version":"1"}]}]})";
      const std::string raw = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
      ::send(c, raw.data(), raw.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  bool dead_;
  std::chrono::milliseconds delay_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;
  std::thread thread_;
};

void BM_SearchWithADeadSource(benchmark::State& state) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("veldra-bench-dead-" + std::to_string(::getpid()));
  fs::create_directories(root);
  veldra::platform::DataRootOverride at(root);
  veldra::sources::DownloadOptions bounds;
  bounds.document_deadline = 3s;
  // The stall limit is far above the 3 s deadline, so that the deadline is the one that ends the
  // wait on the dead source.
  bounds.stall_timeout = 60s;
  veldra::sources::DownloadDefaultsOverride shorter(bounds);
  Server a(false, 200ms), dead(true, 0ms), b(false, 200ms);
  veldra::config::ShellConfig cfg;
  cfg.sources = {{"a", {}, a.base()}, {"dead", {}, dead.base()}, {"b", {}, b.base()}};
  if (!veldra::config::save_shell_config(veldra::platform::data_root(), cfg)) {
    state.SkipWithError("cannot write the configuration");
    return;
  }
  double total_ms = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto rows = veldra::sources::search_market("e", "");
    total_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // Each live server answers with one release, so two rows are expected and the dead source adds
    // none.
    if (rows.size() != 2) state.SkipWithError("the live sources' rows are missing");
  }
  state.counters["total_ms"] = total_ms;
  state.counters["deadline_ms"] = 3000;
  // Sources asked one after another would take about 200 + 3000 + 200 = 3400 ms, a ratio of 1.13;
  // asked side by side they stay near 1.0.
  state.counters["ratio"] = total_ms / 3000;
  fs::remove_all(root);
}
// One iteration is enough, since each waits out the full deadline. Real time is used because the
// search mostly waits, which CPU time would not show.
BENCHMARK(BM_SearchWithADeadSource)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
