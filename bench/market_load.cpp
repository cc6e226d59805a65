// Load test of veldra-market on loopback: N active clients, each on its own keep-alive
// connection, asking /search as fast as answers come, while M further connections sit
// idle after one request (as browsers and proxies leave them). Prints p50, p99 and the
// maximum request latency, and the median time of a request on one reused connection.
//
//   market_load [--clients 64] [--idle 32] [--seconds 5] [--packages 200]
//
// veldra-market is started beside this program's build (../veldra-market from here) over
// a folder of generated packages, and stopped at the end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "zip/zip.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void write_package(const fs::path& file, const std::string& eid) {
  std::string meta = R"({"eid":")" + eid + R"(","version":"1.0.0","name":{"default":"Load )" +
                     eid + R"("},"description":{"default":"A package for the load test"}})";
  auto w = veldra::zip::Writer::create(file);
  if (!w || !w->add_file("meta.json", meta) || !w->finish())
    throw std::runtime_error("writing " + file.string() + " failed");
}

// veldra-market over `root` on a free port, stopped on destruction.
class Market {
 public:
  explicit Market(const fs::path& root) {
    fs::path exe = veldra::platform::program_root().parent_path() / "veldra-market";
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDERR_FILENO);  // the access log
      ::execl(exe.c_str(), exe.c_str(), "--root", root.c_str(), "--port", "0", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 30'000) <= 0 || ::read(out[0], &c, 1) != 1) break;
      line += c;
    }
    ::close(out[0]);
    size_t colon = line.rfind(':');
    if (line.find("serving") == std::string::npos || colon == std::string::npos)
      throw std::runtime_error("veldra-market did not start (looked for " + exe.string() + ")");
    port_ = static_cast<uint16_t>(std::stoi(line.substr(colon + 1)));
  }
  ~Market() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// One HTTP/1.1 keep-alive connection; get() answers the status, or -1 when the
// connection failed (the caller reconnects).
class Connection {
 public:
  explicit Connection(uint16_t port) : port_(port) {}
  ~Connection() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool connect() {
    close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  int get(const std::string& target) {
    if (fd_ < 0 && !connect()) return -1;
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
      return fail();
    std::string buf;
    size_t header_end = std::string::npos;
    char chunk[16384];
    while ((header_end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
      if (n <= 0) return fail();
      buf.append(chunk, static_cast<size_t>(n));
    }
    size_t length = 0;
    const char* cl = "Content-Length: ";
    if (size_t at = buf.find(cl); at != std::string::npos && at < header_end)
      length = std::stoul(buf.substr(at + std::strlen(cl)));
    while (buf.size() < header_end + 4 + length) {
      ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
      if (n <= 0) return fail();
      buf.append(chunk, static_cast<size_t>(n));
    }
    if (buf.find("Connection: close") < header_end) close();
    return std::stoi(buf.substr(9, 3));
  }

 private:
  int fail() {
    close();
    return -1;
  }
  uint16_t port_;
  int fd_ = -1;
};

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 64, idle = 32, seconds = 5, packages = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (a == "--clients") clients = v;
    else if (a == "--idle") idle = v;
    else if (a == "--seconds") seconds = v;
    else if (a == "--packages") packages = v;
  }
  std::string templ = (fs::temp_directory_path() / "veldra-load-XXXXXX").string();
  if (!::mkdtemp(templ.data())) return 1;
  const fs::path dir = templ;
  std::ofstream(dir / "market.json") << R"({"rid":"load","name":{"default":"Load"}})";
  for (int i = 0; i < packages; ++i)
    write_package(dir / ("p" + std::to_string(i) + ".opk"), "pkg" + std::to_string(i));
  int rc = 0;
  {
    Market market(dir);
    // One reused connection, one request at a time.
    std::vector<double> reuse;
    {
      Connection c(market.port());
      for (int i = 0; i < 200; ++i) {
        auto t = Clock::now();
        if (c.get("/meta") != 200) break;
        if (i > 0) reuse.push_back(ms_since(t));  // the first one also connects
      }
    }
    // Idle keep-alive connections: one request each, then nothing.
    std::vector<std::unique_ptr<Connection>> idlers;
    for (int i = 0; i < idle; ++i) {
      idlers.push_back(std::make_unique<Connection>(market.port()));
      idlers.back()->get("/meta");
    }
    std::atomic<bool> stop{false};
    std::mutex m;
    std::vector<double> all;
    std::atomic<long> errors{0};
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&, i] {
        Connection c(market.port());
        std::vector<double> mine;
        const std::string targets[] = {"/search?name=pkg1", "/meta", "/search?name=" +
                                                                         std::to_string(i % 10)};
        for (long n = 0; !stop; ++n) {
          auto t = Clock::now();
          if (c.get(targets[n % 3]) != 200) ++errors;
          mine.push_back(ms_since(t));
        }
        std::lock_guard lock(m);
        all.insert(all.end(), mine.begin(), mine.end());
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& t : threads) t.join();
    const double elapsed = ms_since(start) / 1000;
    const size_t n = all.size();
    const double p50 = percentile(all, 0.50), p99 = percentile(all, 0.99);
    const double worst = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
    std::printf(
        "market_load: %d active clients, %d idle keep-alive connections, %d packages, %.1f s\n"
        "  requests %zu (%.0f/s), errors %ld\n"
        "  latency p50 %.2f ms, p99 %.2f ms, max %.2f ms\n"
        "  reused connection, one at a time: median %.3f ms over %zu requests\n",
        clients, idle, packages, elapsed, n, static_cast<double>(n) / elapsed, errors.load(), p50,
        p99, worst, percentile(reuse, 0.5), reuse.size());
    rc = errors.load() == 0 ? 0 : 1;
  }
  fs::remove_all(dir);
  return rc;
}
