// Load test of veldra-market on loopback: N active clients, each on its own keep-alive
// connection, asking /search, /meta and /pull in turn as fast as answers come, while M further
// connections sit idle after one request (as browsers and proxies leave them).
//
//   market_load [--clients 64] [--idle 32] [--seconds 5] [--packages 200] [--workers N]
//
// Prints the request latency seen by the clients (p50, p99, max, requests over 200 ms),
// the server's own service time per request (from its access log: routing to the end of
// writing the answer), the CPU time of the server and of this generator over the run, the
// load average before and after, and the latency of requests on one reused connection.
//
// The generator drives all active connections from one thread with epoll, so it takes as
// little CPU as it can from the server on a small machine; its own CPU is printed so a
// reader can tell how much it took. A client's latency runs from issuing the request
// (connecting first when the server closed the connection) to reading the whole answer.
//
// veldra-market is started beside this program's build (../veldra-market from here) over
// a folder of generated packages, its log written to a file in that folder (as an
// operator's would be), and stopped at the end. Exit status 1 when a request failed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "zip/zip.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void write_package(const fs::path& file, const std::string& eid) {
  std::string meta = R"({"eid":")" + eid + R"(","version":"1.0.0","name":{"default":"Load )" + eid +
                     R"("},"description":{"default":"A package for the load test"}})";
  auto w = veldra::zip::Writer::create(file);
  if (!w || !w->add_file("meta.json", meta) || !w->finish())
    throw std::runtime_error("writing " + file.string() + " failed");
}

// User plus system CPU seconds of a process, from /proc/<pid>/stat.
double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');  // the command name may hold spaces
  if (paren == std::string::npos) return 0;
  std::istringstream fields(text.substr(paren + 2));
  std::string field;
  double ticks = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::strtod(field.c_str(), nullptr);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double own_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](timeval t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// veldra-market over `root` on a free port, stopped on destruction.
class Market {
 public:
  Market(const fs::path& root, const fs::path& log, int workers) {
    fs::path exe = veldra::platform::program_root().parent_path() / "veldra-market";
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    const std::string workers_arg = std::to_string(workers);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
      ::dup2(err, STDERR_FILENO);  // the log, access lines included
      if (workers > 0) {
        ::execl(exe.c_str(), exe.c_str(), "--root", root.c_str(), "--port", "0", "--workers",
                workers_arg.c_str(), nullptr);
      } else {
        ::execl(exe.c_str(), exe.c_str(), "--root", root.c_str(), "--port", "0", nullptr);
      }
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
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string request_text(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// What is known of an answer once its head has arrived.
struct Head {
  int status = -1;
  size_t length = 0;
  size_t head_size = 0;  // bytes up to and including the blank line
  bool closes = false;   // "Connection: close"
};

// The head at the start of `buf`, or nothing while it is incomplete. A head the generator
// cannot read counts as a failed request (status -1).
std::optional<Head> parse_head(const std::string& buf) {
  size_t end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  Head h;
  h.head_size = end + 4;
  if (buf.compare(0, 9, "HTTP/1.1 ") == 0) h.status = std::atoi(buf.c_str() + 9);
  size_t line = buf.find("\r\n");
  while (line < end) {
    size_t next = buf.find("\r\n", line + 2);
    std::string field = buf.substr(line + 2, next - line - 2);
    std::transform(field.begin(), field.end(), field.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (field.rfind("content-length:", 0) == 0)
      h.length = std::strtoul(field.c_str() + 15, nullptr, 10);
    if (field == "connection: close") h.closes = true;
    line = next;
  }
  return h;
}

// One blocking request on `fd`: the status, or -1 when the connection failed.
int blocking_get(int fd, const std::string& target, bool* closes = nullptr) {
  const std::string req = request_text(target);
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
    return -1;
  std::string buf;
  char chunk[16384];
  std::optional<Head> head;
  while (!head || buf.size() < head->head_size + head->length) {
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) return -1;
    buf.append(chunk, static_cast<size_t>(n));
    if (!head) head = parse_head(buf);
  }
  if (closes) *closes = head->closes;
  return head->status;
}

// One client of the event loop: active (a new request as soon as an answer is read) or
// idle (one request every few seconds, so the server's idle time-out never closes it and
// it holds its place for the whole run, as a browser's or proxy's open connection does).
struct Client {
  int fd = -1;
  int index = 0;
  bool idle = false;
  bool in_flight = false;
  bool fresh = false;     // the request opened its connection
  Clock::time_point due;  // an idle client's next request
  long sent = 0;
  std::string out;  // request bytes not yet written
  std::string in;
  std::optional<Head> head;
  Clock::time_point started;
};

struct Percentiles {
  double p50 = 0, p99 = 0, max = 0;
  size_t over_200ms = 0;
};

Percentiles percentiles(std::vector<double> v) {
  Percentiles p;
  if (v.empty()) return p;
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))]; };
  p.p50 = at(0.50);
  p.p99 = at(0.99);
  p.max = v.back();
  p.over_200ms = static_cast<size_t>(v.end() - std::upper_bound(v.begin(), v.end(), 200.0));
  return p;
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The run: every active client's latency in milliseconds, the failures, and how many
// idle connections the server still held open at the end.
struct Run {
  std::vector<double> latencies;
  std::vector<double> fresh;  // the active requests that had to connect first
  std::vector<double> setup;  // connecting plus a first answer, before the run
  long errors = 0;
  double seconds = 0;
  size_t idle_requests = 0, idle_open = 0;
};

// An idle connection's pause between requests: below the server's 5 s idle time-out.
constexpr auto kIdlePause = std::chrono::seconds(3);

Run drive(uint16_t port, int clients, int idle, int packages, int seconds) {
  Run run;
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) throw std::runtime_error("epoll_create1 failed");
  std::vector<Client> all(static_cast<size_t>(clients + idle));
  auto targets = [packages](const Client& c) {
    switch (c.sent % 4) {
      case 0:
        return std::string("/search?name=pkg1");
      case 1:
        return std::string("/meta");
      case 2:
        return "/search?name=" + std::to_string(c.index % 10);
      default:
        return "/pull?channel=stable&eid=pkg" + std::to_string((c.sent + c.index) % packages) +
               "&version=1.0.0&target=any";
    }
  };
  auto watch = [&](Client& c, uint32_t events, int op) {
    epoll_event e{};
    e.events = events;
    e.data.ptr = &c;
    ::epoll_ctl(ep, op, c.fd, &e);
  };
  auto drop = [&](Client& c) {
    if (c.fd >= 0) ::close(c.fd);  // closing removes it from the epoll set
    c.fd = -1;
  };
  // Writes what it can of the request; the rest waits for EPOLLOUT.
  auto flush = [&](Client& c) {
    while (!c.out.empty()) {
      ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) return false;
      c.out.erase(0, static_cast<size_t>(n));
    }
    watch(c, c.out.empty() ? EPOLLIN : EPOLLIN | EPOLLOUT, EPOLL_CTL_MOD);
    return true;
  };
  auto issue = [&](Client& c) {
    c.started = Clock::now();
    c.in.clear();
    c.head.reset();
    c.fresh = c.fd < 0;
    if (c.fd < 0) {
      c.fd = connect_to(port);
      if (c.fd < 0) return false;
      ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
      watch(c, EPOLLIN, EPOLL_CTL_ADD);
    }
    c.out = request_text(c.idle ? std::string("/meta") : targets(c));
    ++c.sent;
    c.in_flight = true;
    if (flush(c)) return true;
    drop(c);
    return false;
  };

  // Every connection is opened before the measured run, one at a time, each with one
  // request answered: the run measures clients that are connected, as the load it models
  // has them. The time of connecting plus that first answer is reported apart.
  for (int i = 0; i < clients + idle; ++i) {
    Client& c = all[static_cast<size_t>(i)];
    c.index = i;
    c.idle = i >= clients;
    const auto t = Clock::now();
    c.fd = connect_to(port);
    if (c.fd < 0 || blocking_get(c.fd, "/meta") != 200) {
      ++run.errors;
      drop(c);
      continue;
    }
    run.setup.push_back(ms_between(t, Clock::now()));
    ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
    watch(c, EPOLLIN, EPOLL_CTL_ADD);
    c.due = Clock::now() + kIdlePause;
  }
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(seconds);
  size_t in_flight = 0;  // active clients' requests
  for (int i = 0; i < clients; ++i) {
    if (issue(all[static_cast<size_t>(i)]))
      ++in_flight;
    else
      ++run.errors;
  }
  // After the deadline no new request is issued; answers still due are waited for, a
  // minute at most, so a server that stopped answering ends the run as errors.
  epoll_event events[128];
  char chunk[65536];
  while (in_flight > 0) {
    if (Clock::now() > deadline + std::chrono::minutes(1)) {
      run.errors += static_cast<long>(in_flight);
      break;
    }
    auto wake = Clock::now() + std::chrono::seconds(1);
    for (Client& c : all) {
      if (!c.idle || c.fd < 0 || c.in_flight) continue;
      if (c.due <= Clock::now() && !issue(c))
        ++run.errors;
      else if (!c.in_flight)
        wake = std::min(wake, c.due);
    }
    int timeout = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count());
    int n = ::epoll_wait(ep, events, 128, std::max(timeout, 0));
    for (int k = 0; k < n; ++k) {
      Client& c = *static_cast<Client*>(events[k].data.ptr);
      if (c.fd < 0) continue;
      if (!c.in_flight) {  // an idle connection that the server closed (or wrote to)
        drop(c);
        continue;
      }
      bool done = false, failed = false;
      if ((events[k].events & EPOLLOUT) && !flush(c)) failed = true;
      while (!failed && !done) {
        ssize_t got = ::recv(c.fd, chunk, sizeof(chunk), 0);
        if (got < 0 && errno == EAGAIN) break;
        if (got <= 0) {
          failed = true;
          break;
        }
        c.in.append(chunk, static_cast<size_t>(got));
        if (!c.head) c.head = parse_head(c.in);
        if (c.head && c.in.size() >= c.head->head_size + c.head->length) done = true;
      }
      if (!failed && !done) continue;
      const auto now = Clock::now();
      c.in_flight = false;
      if (failed || c.head->status != 200) ++run.errors;
      if (failed || c.head->closes) drop(c);
      if (c.idle) {
        ++run.idle_requests;
        c.due = now + kIdlePause;
        continue;
      }
      run.latencies.push_back(ms_between(c.started, now));
      if (c.fresh) run.fresh.push_back(run.latencies.back());
      --in_flight;
      if (now < deadline) {
        if (issue(c))
          ++in_flight;
        else
          ++run.errors;
      }
    }
  }
  run.seconds = ms_between(start, Clock::now()) / 1000;
  for (Client& c : all) {
    if (c.idle && c.fd >= 0) {
      pollfd p{c.fd, POLLIN, 0};
      if (::poll(&p, 1, 0) == 0) ++run.idle_open;  // nothing to read: not closed
    }
    drop(c);
  }
  ::close(ep);
  return run;
}

// `n` new connections at once, each sending one /meta as soon as it is connected (the
// kernel completes the handshake before the server accepts): the time from each request to
// its whole answer, in ms. A failed one counts as an error.
std::vector<double> burst(uint16_t port, int n, long& errors) {
  std::vector<int> fds;
  std::vector<Clock::time_point> sent;
  const std::string req = request_text("/meta");
  for (int i = 0; i < n; ++i) {
    int fd = connect_to(port);
    if (fd < 0 ||
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      if (fd >= 0) ::close(fd);
      ++errors;
      continue;
    }
    fds.push_back(fd);
    sent.push_back(Clock::now());
  }
  std::vector<double> out;
  std::vector<std::string> in(fds.size());
  std::vector<pollfd> waiting;
  for (int fd : fds) waiting.push_back({fd, POLLIN, 0});
  size_t open = fds.size();
  char chunk[65536];
  while (open > 0 && ::poll(waiting.data(), waiting.size(), 60'000) > 0) {
    for (size_t i = 0; i < waiting.size(); ++i) {
      if (waiting[i].fd < 0 || !(waiting[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::recv(waiting[i].fd, chunk, sizeof(chunk), 0);
      if (got > 0) in[i].append(chunk, static_cast<size_t>(got));
      auto head = parse_head(in[i]);
      const bool whole = head && in[i].size() >= head->head_size + head->length;
      if (!whole && got > 0) continue;
      if (whole && head->status == 200)
        out.push_back(ms_between(sent[i], Clock::now()));
      else
        ++errors;
      ::close(waiting[i].fd);
      waiting[i].fd = -1;
      --open;
    }
  }
  errors += static_cast<long>(open);
  for (const pollfd& p : waiting)
    if (p.fd >= 0) ::close(p.fd);
  return out;
}

// Service times (ms) of the access lines written after `offset` of the server's log.
std::vector<double> service_times(const fs::path& log, std::streamoff offset) {
  std::ifstream in(log);
  in.seekg(offset);
  std::vector<double> out;
  for (std::string line; std::getline(in, line);) {
    if (line.find("| access # ") == std::string::npos || !line.ends_with("ms")) continue;
    size_t space = line.rfind(' ');
    out.push_back(std::strtod(line.c_str() + space + 1, nullptr));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 64, idle = 32, seconds = 5, packages = 200, workers = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (a == "--clients")
      clients = v;
    else if (a == "--idle")
      idle = v;
    else if (a == "--seconds")
      seconds = v;
    else if (a == "--packages")
      packages = v;
    else if (a == "--workers")
      workers = v;
  }
  if (clients < 1 || idle < 0 || seconds < 1 || packages < 1) {
    std::fputs("market_load: --clients, --seconds and --packages need at least 1\n", stderr);
    return 2;
  }
  std::string templ = (fs::temp_directory_path() / "veldra-load-XXXXXX").string();
  if (!::mkdtemp(templ.data())) return 1;
  const fs::path dir = templ;
  const fs::path log = dir / "market.log";
  std::ofstream(dir / "market.json") << R"({"rid":"load","name":{"default":"Load"}})";
  for (int i = 0; i < packages; ++i)
    write_package(dir / ("p" + std::to_string(i) + ".opk"), "pkg" + std::to_string(i));
  int rc = 0;
  {
    Market market(dir, log, workers);
    // One reused connection, one request at a time, nothing else running.
    std::vector<double> reuse;
    if (int fd = connect_to(market.port()); fd >= 0) {
      for (int i = 0; i < 201; ++i) {
        auto t = Clock::now();
        bool closes = false;
        if (blocking_get(fd, "/meta", &closes) != 200 || closes) break;
        if (i > 0) reuse.push_back(ms_between(t, Clock::now()));  // the first one also connects
      }
      ::close(fd);
    }
    const std::string load_before = load_average();
    const std::streamoff log_offset = static_cast<std::streamoff>(fs::file_size(log));
    const double server_cpu0 = process_cpu_seconds(market.pid()), own_cpu0 = own_cpu_seconds();
    Run run = drive(market.port(), clients, idle, packages, seconds);
    const double server_cpu = process_cpu_seconds(market.pid()) - server_cpu0;
    const double own_cpu = own_cpu_seconds() - own_cpu0;
    const std::string load_after = load_average();
    // Then as many new connections as there are active clients, all at once.
    const std::vector<double> burst_times = burst(market.port(), clients, run.errors);
    const Percentiles burst_p = percentiles(burst_times);

    const size_t n = run.latencies.size();
    const Percentiles lat = percentiles(std::move(run.latencies));
    // The access lines are written before the answer's last bytes reach the client, but
    // give the log a moment in case it lags behind.
    std::vector<double> service;
    for (int i = 0; i < 50 && service.size() < n; ++i) {
      if (i > 0) ::usleep(20'000);
      service = service_times(log, log_offset);
    }
    const Percentiles svc = percentiles(service);
    const Percentiles re = percentiles(reuse);
    const Percentiles fresh = percentiles(run.fresh);
    const Percentiles setup = percentiles(run.setup);
    std::printf(
        "market_load: %d active clients, %d idle keep-alive connections (%zu requests, %zu "
        "open at the end), %d packages, %.1f s\n"
        "  load average before %s, after %s\n"
        "  requests %zu (%.0f/s), errors %ld\n"
        "  client latency: p50 %.2f ms, p99 %.2f ms, max %.2f ms, %zu over 200 ms\n"
        "  of which reopened a connection the server closed: %zu, p50 %.2f ms, max %.2f ms, %zu "
        "over 200 ms\n"
        "  server service time (%zu access lines): p50 %.3f ms, p99 %.3f ms, max %.3f ms\n"
        "  CPU over the run: server %.2f s (%.0f%% of one core), generator %.2f s (%.0f%%)\n"
        "  reused connection, one at a time: median %.3f ms, max %.3f ms over %zu requests\n"
        "  before the run, connecting plus a first answer, one connection at a time: p50 %.3f "
        "ms, max %.3f ms over %zu connections\n"
        "  after the run, %zu new connections at once, first answer: p50 %.2f ms, max %.2f ms\n",
        clients, idle, run.idle_requests, run.idle_open, packages, run.seconds, load_before.c_str(),
        load_after.c_str(), n, static_cast<double>(n) / run.seconds, run.errors, lat.p50, lat.p99,
        lat.max, lat.over_200ms, run.fresh.size(), fresh.p50, fresh.max, fresh.over_200ms,
        service.size(), svc.p50, svc.p99, svc.max, server_cpu, 100 * server_cpu / run.seconds,
        own_cpu, 100 * own_cpu / run.seconds, re.p50, re.max, reuse.size(), setup.p50, setup.max,
        run.setup.size(), burst_times.size(), burst_p.p50, burst_p.max);
    rc = run.errors == 0 && reuse.size() == 200 && run.idle_open == static_cast<size_t>(idle) ? 0
                                                                                              : 1;
  }
  fs::remove_all(dir);
  return rc;
}
