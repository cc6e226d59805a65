// veldra-market: a reference market source for operators. It serves every `.opk` package
// of one folder over the market protocol (/meta, /search, /pull; docs/market-protocol.md).
//
//   veldra-market --root DIR --port N [--bind 127.0.0.1] [--workers 128]
//
// Port 0 picks a free port; the first line on standard output names the address served.
// A port another process listens on is refused. SIGHUP reads the folder again; SIGINT and
// SIGTERM stop the server. Each request writes one access line to standard error.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <fmt/format.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "answers.h"
#include "catalog.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/result.h"

namespace {

using veldra::market::Answer;
using veldra::market::Catalog;
using veldra::market::Served;
namespace log = veldra::log;

// Connections are served one per worker thread for their whole life, idle keep-alive
// time included: the pool must be larger than the connections expected at once.
constexpr int kMinWorkers = 8, kMaxWorkers = 256, kDefaultWorkers = 128;
constexpr int kListenBacklog = 128;
constexpr time_t kKeepAliveIdleSeconds = 5;
// No cap on requests per connection that clients would notice: a small cap (say 1000)
// makes clients that started together reconnect together, and that burst of new
// connections waits on the single accepting thread. The idle time-out ends connections.
constexpr size_t kKeepAliveMaxRequests = std::numeric_limits<size_t>::max();

// What the answers tell caches: packages never change under one (eid, version, target);
// the catalog may change on reload, so meta and search are kept briefly and revalidated.
constexpr const char* kPullCaching = "public, max-age=31536000, immutable";
constexpr const char* kCatalogCaching = "public, max-age=60";

struct Options {
  std::string root;
  int port = -1;
  std::string bind = "127.0.0.1";
  int workers = kDefaultWorkers;
};

constexpr const char* kUsage =
    "usage: veldra-market --root DIR --port N [--bind 127.0.0.1] [--workers 8..256]\n";

std::optional<int> parse_int(std::string_view value, int lo, int hi) {
  int n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size() || n < lo || n > hi)
    return std::nullopt;
  return n;
}

std::optional<Options> parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    std::string_view value = argv[++i];
    if (arg == "--root") {
      o.root = value;
    } else if (arg == "--bind") {
      o.bind = value;
    } else if (arg == "--port") {
      auto port = parse_int(value, 0, 65535);
      if (!port) return std::nullopt;
      o.port = *port;
    } else if (arg == "--workers") {
      auto workers = parse_int(value, kMinWorkers, kMaxWorkers);
      if (!workers) return std::nullopt;
      o.workers = *workers;
    } else {
      return std::nullopt;
    }
  }
  if (o.root.empty() || o.port < 0) return std::nullopt;
  return o;
}

// What is served; SIGHUP replaces it while requests keep the one they started with.
class CatalogHolder {
 public:
  explicit CatalogHolder(Catalog c) : current_(std::make_shared<Served>(std::move(c))) {}
  std::shared_ptr<Served> get() const {
    std::lock_guard lock(mutex_);
    return current_;
  }
  void set(Catalog c) {
    auto next = std::make_shared<Served>(std::move(c));
    std::lock_guard lock(mutex_);
    current_ = std::move(next);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<Served> current_;
};

// Whether an If-None-Match header names `etag` (weak comparison, "*" matches all).
bool none_match_hits(std::string_view header, std::string_view etag) {
  auto opaque = [](std::string_view t) {
    if (t.starts_with("W/")) t.remove_prefix(2);
    return t;
  };
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item == "*" || (!item.empty() && opaque(item) == opaque(etag))) return true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

// Whether Accept-Encoding accepts gzip: a "gzip" (or "*") item whose q is not zero.
bool accepts_gzip(std::string_view header) {
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    size_t semi = item.find(';');
    std::string_view coding = item.substr(0, semi);
    while (!coding.empty() && coding.back() == ' ') coding.remove_suffix(1);
    if (coding != "gzip" && coding != "*") continue;
    if (semi == std::string_view::npos) return true;
    std::string_view params = item.substr(semi + 1);
    size_t q = params.find("q=");
    if (q == std::string_view::npos) return true;
    std::string_view value = params.substr(q + 2);
    // q=0, q=0.0, q=0.00 ... refuse; anything else accepts.
    bool zero = !value.empty() && value[0] == '0';
    for (size_t i = 1; zero && i < value.size() && value[i] != ' '; ++i)
      zero = value[i] == '.' || value[i] == '0';
    if (!zero) return true;
  }
  return false;
}

// A catalog answer with its validator: 304 without a body when the client has it already.
void send_catalog_json(const httplib::Request& req, httplib::Response& res, const Answer& answer) {
  res.set_header("ETag", answer.etag());
  res.set_header("Cache-Control", kCatalogCaching);
  res.set_header("Vary", "Accept-Encoding");
  if (req.has_header("If-None-Match") &&
      none_match_hits(req.get_header_value("If-None-Match"), answer.etag())) {
    res.status = 304;
    return;
  }
  if (accepts_gzip(req.get_header_value("Accept-Encoding"))) {
    if (const std::string* packed = answer.gzipped()) {
      res.set_header("Content-Encoding", "gzip");
      res.set_content(*packed, "application/json; charset=utf-8");
      return;
    }
  }
  res.set_content(answer.body(), "application/json; charset=utf-8");
}

void send_text(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

// Streams a package from disk in pieces, so a large package is never held in memory.
void send_file(httplib::Response& res, const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    log::write(log::Level::error, "market",
               fmt::format("pull {}: {}", veldra::platform::display(file),
                           veldra::platform::system_error_text(err)));
    return send_text(res, 500, "package unreadable");
  }
  // One buffer per response, reused for every piece; no larger than the package, so a
  // small one does not cost a large allocation per request.
  constexpr off_t kPiece = 256 * 1024;
  auto buf = std::make_shared<std::vector<char>>(
      static_cast<size_t>(std::clamp<off_t>(st.st_size, 1, kPiece)));
  res.set_content_provider(
      static_cast<size_t>(st.st_size), "application/octet-stream",
      [fd, buf](size_t offset, size_t length, httplib::DataSink& sink) {
        ssize_t n =
            ::pread(fd, buf->data(), std::min(length, buf->size()), static_cast<off_t>(offset));
        if (n <= 0) return false;
        return sink.write(buf->data(), static_cast<size_t>(n));
      },
      [fd](bool) { ::close(fd); });
}

void install_routes(httplib::Server& server, const CatalogHolder& holder) {
  server.Get("/meta", [&](const httplib::Request& req, httplib::Response& res) {
    auto served = holder.get();
    send_catalog_json(req, res, served->meta());
  });
  server.Get("/search", [&](const httplib::Request& req, httplib::Response& res) {
    auto answer =
        holder.get()->search(req.get_param_value("name"), req.get_param_value("lang"));
    send_catalog_json(req, res, *answer);
  });
  server.Get("/pull", [&](const httplib::Request& req, httplib::Response& res) {
    for (const char* key : {"channel", "eid", "version", "target"}) {
      if (!req.has_param(key)) return send_text(res, 400, fmt::format("missing parameter {}", key));
    }
    auto served = holder.get();
    const std::filesystem::path* file = nullptr;
    if (req.get_param_value("channel") == "stable") {
      file = served->catalog().find(req.get_param_value("eid"), req.get_param_value("version"),
                           req.get_param_value("target"));
    }
    if (!file) return send_text(res, 404, "no such release");
    res.set_header("Cache-Control", kPullCaching);
    send_file(res, *file);
  });
}

// Request text for the access log: printable ASCII as it is, other bytes as \\xHH, so a
// hostile target cannot forge lines or send terminal controls.
std::string printable(std::string_view text, size_t limit = 512) {
  std::string out;
  for (unsigned char c : text.substr(0, limit)) {
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"')
      out += static_cast<char>(c);
    else
      out += fmt::format("\\x{:02x}", c);
  }
  if (text.size() > limit) out += "...";
  return out;
}

// The access log's writer. Workers only format their line and queue it; one thread writes
// what has queued up to standard error in one call. So no worker waits on the write, nor
// on a lock held across one: a terminal or pipe that reads slowly (or not at all) costs
// lines, never answers. Lines beyond kMaxQueued bytes are dropped and counted, and the
// count is written once the writer catches up.
class AccessLog {
 public:
  static constexpr size_t kMaxQueued = 4u << 20;

  AccessLog() : writer_([this] { run(); }) {}
  ~AccessLog() {
    if (writer_.joinable()) finish(std::chrono::hours(24 * 365));
  }
  // Writes what is queued and ends the writer; false when that takes longer than `limit`
  // (standard error not read): the writer is then still blocked in a write, and this
  // object must not be destroyed.
  bool finish(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_one();
    if (!done_cv_.wait_for(lock, limit, [&] { return done_; })) return false;
    lock.unlock();
    writer_.join();
    return true;
  }
  void add(std::string_view message) {
    if (!log::enabled(log::Level::info)) return;
    std::string line = log::format_line(log::Level::info, "access", message);
    bool was_empty = false;
    {
      std::lock_guard lock(mutex_);
      if (queued_.size() + line.size() > kMaxQueued) {
        ++dropped_;
        return;
      }
      was_empty = queued_.empty();
      queued_ += line;
    }
    if (was_empty) wake_.notify_one();
  }

 private:
  void run() {
    std::string batch;
    for (;;) {
      size_t dropped = 0;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !queued_.empty(); });
        if (queued_.empty()) {  // stopping, all written
          done_ = true;
          done_cv_.notify_all();
          return;
        }
        batch.swap(queued_);
        queued_.clear();
        std::swap(dropped, dropped_);
      }
      write_all(batch);
      batch.clear();
      if (dropped > 0)
        log::warn(fmt::format("{} access line(s) dropped: standard error did not keep up",
                              dropped));
    }
  }
  static void write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, done_cv_;
  std::string queued_;
  size_t dropped_ = 0;
  bool stopping_ = false, done_ = false;
  std::thread writer_;  // last: starts once the members above exist
};

// When the request on this worker started (set before routing, read by the access log).
thread_local std::chrono::steady_clock::time_point t_request_start;

// One access line per request: client, request line, status, body bytes, milliseconds.
// The server's log goes to standard error only, which is where the writer writes.
void install_access_log(httplib::Server& server, AccessLog& access) {
  server.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    t_request_start = std::chrono::steady_clock::now();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.set_logger([&access](const httplib::Request& req, const httplib::Response& res) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::steady_clock::now() - t_request_start)
                  .count();
    std::string bytes = res.get_header_value("Content-Length");
    if (bytes.empty()) bytes = std::to_string(res.body.size());
    access.add(fmt::format("{} \"{} {}\" {} {} {}.{:03}ms", printable(req.remote_addr),
                           printable(req.method, 16), printable(req.target), res.status, bytes,
                           us / 1000, us % 1000));
  });
}

// Listening socket options: SO_REUSEADDR only, so a restart can bind through TIME_WAIT but
// a second server on a port in use fails (no SO_REUSEPORT, which would split the traffic);
// TCP_NODELAY, which accepted connections inherit, so a small answer on a reused
// connection is not held back waiting for an acknowledgement. The descriptor is kept to
// widen the listen backlog after binding.
std::atomic<int> g_listen_fd{-1};
void listen_socket_options(int fd) {
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
  g_listen_fd = fd;
}

veldra::Result<Catalog> load_catalog(const std::string& root) {
  auto catalog = Catalog::load(root);
  if (catalog) {
    log::info(fmt::format("market `{}`: {} package(s) from {}", catalog->info().rid,
                          catalog->package_count(), root));
  }
  return catalog;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_args(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  log::open_stderr_only(log::Level::info);

  // Signals are taken by one thread with sigwait; every other thread blocks them.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto catalog = load_catalog(options->root);
  if (!catalog) {
    std::fprintf(stderr, "veldra-market: %s\n", catalog.error().c_str());
    return 1;
  }
  CatalogHolder holder(std::move(*catalog));

  // Outlives the server, so every request's line is queued; left undestroyed when its
  // last lines cannot be written (see the end).
  auto access = std::make_unique<AccessLog>();
  httplib::Server server;
  install_routes(server, holder);
  install_access_log(server, *access);
  server.set_socket_options(listen_socket_options);
  server.set_tcp_nodelay(true);
  server.set_keep_alive_timeout(kKeepAliveIdleSeconds);
  server.set_keep_alive_max_count(kKeepAliveMaxRequests);
  const size_t workers = static_cast<size_t>(options->workers);
  server.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  int port = options->port;
  if (port == 0) {
    port = server.bind_to_any_port(options->bind);
  } else if (!server.bind_to_port(options->bind, port)) {
    port = -1;
  }
  if (port < 0) {
    std::fprintf(stderr, "veldra-market: cannot listen on %s port %d (%s)\n",
                 options->bind.c_str(), options->port,
                 options->port != 0 ? "in use, or not allowed" : "no free port");
    return 1;
  }
  // The library listens with a short backlog; listening again on Linux only resizes it.
  if (int fd = g_listen_fd.load(); fd >= 0 && ::listen(fd, kListenBacklog) != 0)
    log::warn(fmt::format("listen backlog {}: {}", kListenBacklog,
                          veldra::platform::system_error_text(errno)));
  log::info(fmt::format("{} worker(s), keep-alive idle {} s, backlog {}", workers,
                        kKeepAliveIdleSeconds, kListenBacklog));
  std::printf("veldra-market: serving http://%s:%d/\n", options->bind.c_str(), port);
  std::fflush(stdout);

  std::atomic<bool> listen_ended{false};
  std::thread waiter([&] {
    for (;;) {
      int sig = 0;
      if (sigwait(&signals, &sig) != 0) continue;
      if (sig == SIGHUP) {
        if (auto fresh = load_catalog(options->root)) {
          holder.set(std::move(*fresh));
        } else {
          log::error(
              fmt::format("reload failed, keeping the previous packages: {}", fresh.error()));
        }
        continue;
      }
      // A signal that arrives before the accept loop has started would be lost by stop(),
      // which only acts on a running server: wait for the loop (or for listen to fail).
      while (!server.is_running() && !listen_ended.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      server.stop();
      return;
    }
  });
  bool ok = server.listen_after_bind();
  listen_ended = true;
  if (!ok) {
    // listen failed on its own: wake the waiter so it can end.
    ::kill(::getpid(), SIGTERM);
  }
  waiter.join();
  // The workers have ended. The queued access lines are written, but a standard error
  // that nobody reads does not keep the server from exiting: after 2 s it exits without
  // them (the writer is still blocked in its write, so nothing is destroyed).
  if (!access->finish(std::chrono::seconds(2))) {
    (void)access.release();
    std::fflush(stdout);
    std::_Exit(ok ? 0 : 1);
  }
  return ok ? 0 : 1;
}
