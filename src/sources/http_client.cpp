#include "sources/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/mman.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "log/log.h"

namespace veldra::sources {
namespace {

std::mutex g_defaults_mutex;
DownloadOptions g_defaults;

DownloadOptions current_defaults() {
  std::lock_guard lock(g_defaults_mutex);
  return g_defaults;
}

// libcurl's global state must be set up once before any handle exists.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      std::fputs("fatal: curl_global_init failed\n", stderr);
      std::abort();
    }
  });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::string curl_failure(std::string_view step, CURLcode code, const char* detail) {
  const char* text = (detail && *detail) ? detail : curl_easy_strerror(code);
  return fmt::format("{} failed: {} (curl error {})", step, text, static_cast<int>(code));
}

std::string url_failure(CURLUcode code) {
  return fmt::format("curl_url_set failed: {} (curl url error {})", curl_url_strerror(code),
                     static_cast<int>(code));
}

// Port text after the colon: an optional "+", then decimal digits only, at most 65535.
std::optional<uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

// Bytes that may not stand in an HTTP request line are sent percent-encoded; everything
// else of the path (query string and fragment included) goes out as written.
std::string request_target(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (c <= 0x20 || c >= 0x7F) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// "scheme://host:port" for libcurl. The host must come back from libcurl's own URL parser
// unchanged: a host holding "@", "?", "#" and the like would otherwise be read as
// user-info, query or fragment and send the request somewhere else.
std::expected<std::string, std::string> origin_for(const ParsedUrl& u) {
  std::string origin =
      fmt::format("{}://{}:{}", u.secure ? "https" : "http", u.host, static_cast<unsigned>(u.port));
  UrlHandle h(curl_url());
  if (!h) return std::unexpected(url_failure(CURLUE_OUT_OF_MEMORY));
  std::string probe = origin + "/";
  if (CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, probe.c_str(), 0); rc != CURLUE_OK)
    return std::unexpected(url_failure(rc));
  char* host = nullptr;
  if (CURLUcode rc = curl_url_get(h.get(), CURLUPART_HOST, &host, 0); rc != CURLUE_OK)
    return std::unexpected(url_failure(rc));
  bool same = u.host == host;
  curl_free(host);
  if (!same) return std::unexpected(url_failure(CURLUE_BAD_HOSTNAME));
  return origin;
}

struct Body {
  CURL* easy = nullptr;
  std::string bytes;
  bool reserved = false;
};

// Asks the kernel to back the 2 MiB-aligned inside of a large buffer with huge pages.
// Filling 50 MiB of fresh memory otherwise takes one page fault per 4 KiB, which costs
// more than the transfer itself on loopback (and far more inside virtual machines).
void prefer_huge_pages(char* data, size_t size) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (size < 2 * kHuge) return;
  uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  size_t n = size * count;
  // One allocation for the whole body when the server announces its length.
  if (!body->reserved) {
    body->reserved = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(body->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0) {
      body->bytes.reserve(static_cast<size_t>(length));
      prefer_huge_pages(body->bytes.data(), body->bytes.capacity());
    }
  }
  body->bytes.append(data, n);
  return n;
}

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool starts_with_scheme(std::string_view url, std::string_view scheme) {
  if (url.size() < scheme.size() + 3) return false;
  for (size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  return url.substr(scheme.size(), 3) == "://";
}

class Transfer {
 public:
  Transfer(Easy easy, const DownloadOptions& options) : easy_(std::move(easy)), options_(options) {
    errbuf_[0] = '\0';
    body_.easy = easy_.get();
  }

  // Options that hold for every request of the call (the first and each redirect).
  std::expected<void, std::string> configure() {
    CURL* h = easy_.get();
    auto set = [&](CURLoption opt, auto value) -> std::expected<void, std::string> {
      if (CURLcode rc = curl_easy_setopt(h, opt, value); rc != CURLE_OK)
        return std::unexpected(curl_failure("curl_easy_setopt", rc, nullptr));
      return {};
    };
    std::expected<void, std::string> r;
    for (auto step : {
             set(CURLOPT_ERRORBUFFER, errbuf_),
             set(CURLOPT_USERAGENT, "Veldra"),
             set(CURLOPT_HTTPGET, 1L),
             set(CURLOPT_NOSIGNAL, 1L),
             set(CURLOPT_PROTOCOLS_STR, "http,https"),
             set(CURLOPT_PATH_AS_IS, 1L),
             set(CURLOPT_FOLLOWLOCATION, 0L),
             set(CURLOPT_SSL_VERIFYPEER, 1L),
             set(CURLOPT_SSL_VERIFYHOST, 2L),
             set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count())),
             set(CURLOPT_LOW_SPEED_LIMIT, 1L),
             set(CURLOPT_LOW_SPEED_TIME, stall_seconds()),
             set(CURLOPT_BUFFERSIZE, 512L * 1024L),
             set(CURLOPT_WRITEFUNCTION, &on_body),
             set(CURLOPT_WRITEDATA, static_cast<void*>(&body_)),
         }) {
      if (!step) return step;
    }
    if (!options_.ca_file.empty()) {
      if (auto s = set(CURLOPT_CAINFO, options_.ca_file.c_str()); !s) return s;
    }
    return {};
  }

  // The first request: libcurl gets the origin and path; a path holding a fragment goes
  // out through a custom request target, since libcurl never sends fragments itself.
  std::expected<void, std::string> aim_first(const std::string& origin, const ParsedUrl& u) {
    std::string target = request_target(u.path);
    std::string url = origin;
    bool custom_target = target.find('#') != std::string::npos;
    url += custom_target ? "/" : target;
    if (CURLcode rc = curl_easy_setopt(easy_.get(), CURLOPT_URL, url.c_str()); rc != CURLE_OK)
      return std::unexpected(curl_failure("curl_easy_setopt", rc, nullptr));
    if (custom_target) {
      if (CURLcode rc = curl_easy_setopt(easy_.get(), CURLOPT_REQUEST_TARGET, target.c_str());
          rc != CURLE_OK)
        return std::unexpected(curl_failure("curl_easy_setopt", rc, nullptr));
    }
    secure_ = u.secure;
    return {};
  }

  std::expected<void, std::string> aim_redirect(const std::string& url) {
    for (auto [opt, value] : {std::pair{CURLOPT_REQUEST_TARGET, static_cast<const char*>(nullptr)},
                              std::pair{CURLOPT_URL, url.c_str()}}) {
      if (CURLcode rc = curl_easy_setopt(easy_.get(), opt, value); rc != CURLE_OK)
        return std::unexpected(curl_failure("curl_easy_setopt", rc, nullptr));
    }
    secure_ = starts_with_scheme(url, "https");
    return {};
  }

  // Runs requests until an answer that is not a redirect we follow.
  std::expected<std::string, std::string> run() {
    for (int redirects = 0;; ++redirects) {
      body_.bytes.clear();
      body_.reserved = false;
      errbuf_[0] = '\0';
      if (CURLcode rc = curl_easy_perform(easy_.get()); rc != CURLE_OK)
        return std::unexpected(curl_failure("curl_easy_perform", rc, errbuf_));
      auto next = redirect_target();
      if (!next) return std::move(body_.bytes);
      if (redirects >= options_.max_redirects) {
        std::string detail = fmt::format("Maximum ({}) redirects followed", options_.max_redirects);
        return std::unexpected(
            curl_failure("curl_easy_perform", CURLE_TOO_MANY_REDIRECTS, detail.c_str()));
      }
      log::trace(fmt::format("winhttp.download: redirected to {}", *next));
      if (auto a = aim_redirect(*next); !a) return std::unexpected(a.error());
    }
  }

 private:
  long stall_seconds() const {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(options_.stall_timeout).count();
    return secs < 1 ? 1L : static_cast<long>(secs);
  }

  // The URL to follow, or none when this answer is the final one: not a redirect status,
  // no Location, a scheme other than http(s), or a step down from https to http.
  std::optional<std::string> redirect_target() {
    long status = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
    if (!is_followed_redirect(status)) return std::nullopt;
    char* location = nullptr;
    if (curl_easy_getinfo(easy_.get(), CURLINFO_REDIRECT_URL, &location) != CURLE_OK || !location)
      return std::nullopt;
    std::string url(location);
    bool https = starts_with_scheme(url, "https");
    if (!https && !starts_with_scheme(url, "http")) return std::nullopt;
    if (secure_ && !https) return std::nullopt;
    return url;
  }

  Easy easy_;
  DownloadOptions options_;
  Body body_;
  bool secure_ = false;
  char errbuf_[CURL_ERROR_SIZE];
};

}  // namespace

std::expected<ParsedUrl, std::string> parse_url(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos)
    return std::unexpected(fmt::format("bad url (no scheme): {}", url));
  std::string_view scheme = url.substr(0, sep);
  ParsedUrl out;
  if (scheme == "https") {
    out.secure = true;
  } else if (scheme != "http") {
    return std::unexpected(fmt::format("unsupported scheme `{}` (http/https only)", scheme));
  }
  std::string_view rest = url.substr(sep + 3);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  out.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  size_t colon = authority.find(':');
  out.host = std::string(authority.substr(0, colon));
  if (colon == std::string_view::npos) {
    out.port = out.secure ? 443 : 80;
  } else {
    auto port = parse_port(authority.substr(colon + 1));
    if (!port) return std::unexpected(fmt::format("bad port in {}", url));
    out.port = *port;
  }
  if (out.host.empty()) return std::unexpected(fmt::format("empty host in {}", url));
  return out;
}

std::expected<std::string, std::string> download(std::string_view url) {
  return download(url, current_defaults());
}

std::expected<std::string, std::string> download(std::string_view url,
                                                 const DownloadOptions& options) {
  if (log::enabled(log::Level::trace)) log::trace(fmt::format("winhttp.download: GET {}", url));
  auto parsed = parse_url(url);
  if (!parsed) return std::unexpected(parsed.error());
  auto origin = origin_for(*parsed);
  if (!origin) return std::unexpected(origin.error());

  init_curl_once();
  Easy easy(curl_easy_init());
  if (!easy) return std::unexpected(curl_failure("curl_easy_init", CURLE_FAILED_INIT, nullptr));
  Transfer transfer(std::move(easy), options);
  if (auto c = transfer.configure(); !c) return std::unexpected(c.error());
  if (auto a = transfer.aim_first(*origin, *parsed); !a) return std::unexpected(a.error());
  auto body = transfer.run();
  if (body && log::enabled(log::Level::debug))
    log::debug(fmt::format("winhttp.download: {} bytes from {}", body->size(), url));
  return body;
}

DownloadDefaultsOverride::DownloadDefaultsOverride(DownloadOptions options) {
  std::lock_guard lock(g_defaults_mutex);
  previous_ = std::exchange(g_defaults, std::move(options));
}

DownloadDefaultsOverride::~DownloadDefaultsOverride() {
  std::lock_guard lock(g_defaults_mutex);
  g_defaults = std::move(previous_);
}

}  // namespace veldra::sources
