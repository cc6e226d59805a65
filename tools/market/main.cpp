// veldra-market: a reference market source for operators. It serves every `.opk` package
// of one folder over the market protocol (/meta, /search, /pull; docs/market-protocol.md).
//
//   veldra-market --root DIR --port N [--bind 127.0.0.1]
//
// Port 0 picks a free port; the first line on standard output names the address served.
// SIGHUP reads the folder again; SIGINT and SIGTERM stop the server.
#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "catalog.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace {

using veldra::market::Catalog;
namespace log = veldra::log;

struct Options {
  std::string root;
  int port = -1;
  std::string bind = "127.0.0.1";
};

constexpr const char* kUsage = "usage: veldra-market --root DIR --port N [--bind 127.0.0.1]\n";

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
      int port = -1;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (ec != std::errc() || end != value.data() + value.size() || port < 0 || port > 65535)
        return std::nullopt;
      o.port = port;
    } else {
      return std::nullopt;
    }
  }
  if (o.root.empty() || o.port < 0) return std::nullopt;
  return o;
}

// The catalog in use; SIGHUP replaces it while requests keep the one they started with.
class CatalogHolder {
 public:
  explicit CatalogHolder(Catalog c) : current_(std::make_shared<const Catalog>(std::move(c))) {}
  std::shared_ptr<const Catalog> get() const {
    std::lock_guard lock(mutex_);
    return current_;
  }
  void set(Catalog c) {
    auto next = std::make_shared<const Catalog>(std::move(c));
    std::lock_guard lock(mutex_);
    current_ = std::move(next);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Catalog> current_;
};

void send_json(httplib::Response& res, const veldra::json::Json& body) {
  res.set_content(body.dump(-1, ' ', false, veldra::json::Json::error_handler_t::replace),
                  "application/json; charset=utf-8");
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
  // One buffer per response, reused for every piece.
  auto buf = std::make_shared<std::vector<char>>(256 * 1024);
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
  server.Get("/meta", [&](const httplib::Request&, httplib::Response& res) {
    auto catalog = holder.get();
    veldra::json::Json body = veldra::json::Json::object();
    body["rid"] = catalog->info().rid;
    body["name"] = catalog->info().name;
    send_json(res, body);
  });
  server.Get("/search", [&](const httplib::Request& req, httplib::Response& res) {
    send_json(res, holder.get()->search(req.get_param_value("name"), req.get_param_value("lang")));
  });
  server.Get("/pull", [&](const httplib::Request& req, httplib::Response& res) {
    for (const char* key : {"channel", "eid", "version", "target"}) {
      if (!req.has_param(key)) return send_text(res, 400, fmt::format("missing parameter {}", key));
    }
    auto catalog = holder.get();
    const std::filesystem::path* file = nullptr;
    if (req.get_param_value("channel") == "stable") {
      file = catalog->find(req.get_param_value("eid"), req.get_param_value("version"),
                           req.get_param_value("target"));
    }
    if (!file) return send_text(res, 404, "no such release");
    send_file(res, *file);
  });
}

std::expected<Catalog, std::string> load_catalog(const std::string& root) {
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

  httplib::Server server;
  install_routes(server, holder);
  int port = options->port;
  if (port == 0) {
    port = server.bind_to_any_port(options->bind);
  } else if (!server.bind_to_port(options->bind, port)) {
    port = -1;
  }
  if (port < 0) {
    std::fprintf(stderr, "veldra-market: cannot listen on %s port %d\n", options->bind.c_str(),
                 options->port);
    return 1;
  }
  std::printf("veldra-market: serving http://%s:%d/\n", options->bind.c_str(), port);
  std::fflush(stdout);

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
      server.stop();
      return;
    }
  });
  bool ok = server.listen_after_bind();
  if (!ok) {
    // listen failed on its own: wake the waiter so it can end.
    ::kill(::getpid(), SIGTERM);
  }
  waiter.join();
  return ok ? 0 : 1;
}
