#include "http/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "log/log.h"
#include "platform/printable.h"
#include "platform/result.h"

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

// The dotted form of an IPv4 address written in any spelling the system resolver takes
// ("127.1", "0x7f.0.0.1", "017700000001", "2130706433"); none for any other host. Only
// digits, letters of hex numbers and dots count: inet_aton itself would also take text
// after a blank.
std::optional<std::string> ipv4_dotted(std::string_view host) {
  if (host.empty() || host.size() > 64) return std::nullopt;
  for (char c : host)
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '.' && c != 'x' && c != 'X')
      return std::nullopt;
  const std::string text(host);
  in_addr addr{};
  if (::inet_aton(text.c_str(), &addr) == 0) return std::nullopt;
  char dotted[INET_ADDRSTRLEN];
  if (!::inet_ntop(AF_INET, &addr, dotted, sizeof dotted)) return std::nullopt;
  return std::string(dotted);
}

// "scheme://host:port" for libcurl. The host must come back from libcurl's own URL parser
// unchanged: a host holding "@", "?", "#" and the like would otherwise be read as
// user-info, query or fragment and send the request somewhere else. An IPv4 address goes
// out in its dotted form, whatever spelling the URL used.
Result<std::string> origin_for(const ParsedUrl& u) {
  const std::string host = ipv4_dotted(u.host).value_or(u.host);
  std::string origin =
      fmt::format("{}://{}:{}", u.secure ? "https" : "http", host, static_cast<unsigned>(u.port));
  UrlHandle h(curl_url());
  if (!h) return std::unexpected(url_failure(CURLUE_OUT_OF_MEMORY));
  std::string probe = origin + "/";
  if (CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, probe.c_str(), 0); rc != CURLUE_OK)
    return std::unexpected(url_failure(rc));
  char* parsed_host = nullptr;
  if (CURLUcode rc = curl_url_get(h.get(), CURLUPART_HOST, &parsed_host, 0); rc != CURLUE_OK)
    return std::unexpected(url_failure(rc));
  bool same = host == parsed_host;
  curl_free(parsed_host);
  if (!same) return std::unexpected(url_failure(CURLUE_BAD_HOSTNAME));
  return origin;
}

bool is_followed_redirect(long status);

std::string describe_size(uint64_t bytes) {
  if (bytes >= (uint64_t{1} << 20) && bytes % (uint64_t{1} << 20) == 0)
    return fmt::format("{} MiB", bytes >> 20);
  return fmt::format("{} bytes", bytes);
}

std::string describe_duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

using Clock = std::chrono::steady_clock;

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

// What the callbacks share with the call. libcurl calls them on the calling thread; they
// never throw (every step that may allocate is caught) and report a failure by storing
// its text and answering libcurl's abort value.
struct Body {
  CURL* easy = nullptr;
  const DownloadRequest* request = nullptr;
  const DownloadOptions* options = nullptr;
  std::string url;  // the URL the caller asked for: every error names it

  // Per response (reset for each redirect).
  bool started = false;   // the first body byte or the headers' end was seen
  bool redirect = false;  // a redirect status: its body is kept aside, never sunk
  std::string bytes;
  uint64_t received = 0;
  std::optional<uint64_t> total;

  // Per call.
  Clock::time_point began = Clock::now();
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point last_progress{};
  std::string failure;  // set by a callback that aborted the transfer

  void reset_response() {
    started = false;
    redirect = false;
    bytes.clear();
    received = 0;
    total.reset();
  }

  bool memory_body() const { return redirect || !request->sink; }
  std::optional<uint64_t> memory_limit() const {
    // A redirect's own body is never large; a body bound for the sink is not held here.
    if (redirect) return options->document_limit;
    return request->limit;
  }

  void arm_deadline() {
    if (request->deadline.count() > 0) deadline = began + request->deadline;
    if (!request->package_deadline) return;
    const auto cap = began + options->package_deadline_cap;
    Clock::time_point d;
    if (total) {
      const uint64_t blocks = *total / std::max<uint64_t>(options->package_deadline_block, 1);
      const auto extra = options->package_deadline_step * static_cast<int64_t>(
                                                              std::min<uint64_t>(blocks, 1u << 30));
      d = began + options->package_deadline + extra;
    } else {
      // No declared length: the deadline moves on with every byte that arrives.
      d = Clock::now() + options->package_deadline;
    }
    deadline = std::min(d, cap);
  }

  std::string limit_error() const {
    return fmt::format("{}: body of {} exceeds {}", request->limit_prefix, url,
                       describe_size(*memory_limit()));
  }

  // The headers are complete: status, declared length, the up-front checks.
  bool start() {
    started = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    redirect = is_followed_redirect(status);
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0)
      total = static_cast<uint64_t>(length);
    if (total) {
      if (auto limit = memory_limit(); memory_body() && limit && *total > *limit) {
        failure = limit_error();
        return false;
      }
      if (!redirect && request->check_length) {
        auto ok = request->check_length(*total);
        if (!ok) {
          failure = fmt::format("{}: {}", url, ok.error());
          return false;
        }
      }
    }
    if (!redirect) arm_deadline();
    // One allocation for the whole (bounded) body when the server announces its length.
    if (memory_body() && total && *total > 0) {
      bytes.reserve(static_cast<size_t>(*total));
      prefer_huge_pages(bytes.data(), bytes.capacity());
    }
    return true;
  }

  bool take(std::string_view data) {
    if (!started && !start()) return false;
    if (memory_body()) {
      if (auto limit = memory_limit(); limit && bytes.size() + data.size() > *limit) {
        failure = limit_error();
        return false;
      }
      bytes.append(data);
    } else if (auto ok = request->sink(data); !ok) {
      failure = ok.error();  // the caller's own text (a local write error, say)
      return false;
    }
    received += data.size();
    if (!redirect && request->package_deadline && !total) arm_deadline();
    report(false);
    return true;
  }

  // Progress to the caller, at most ten times a second (and once at the end).
  void report(bool final) {
    if (!request->progress || redirect) return;
    const auto now = Clock::now();
    if (!final && now - last_progress < std::chrono::milliseconds(100)) return;
    last_progress = now;
    request->progress(received, total);
  }

  // Called by libcurl often while the transfer runs and about once a second while idle.
  bool keep_going() {
    if (request->cancel && request->cancel->load()) {
      failure = fmt::format("{}: cancelled", url);
      return false;
    }
    if (Clock::now() > deadline) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - began);
      failure = fmt::format("{}: deadline of {} passed", url, describe_duration(spent));
      return false;
    }
    if (!started) {
      // The headers may end without any body byte (an empty or lying body): the checks
      // of the declared length must not wait for data that never comes.
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      curl_off_t length = -1;
      if (status != 0 &&
          curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
          length > 0)
        return start();
    }
    return true;
  }
};

size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
  auto* body = static_cast<Body*>(user);
  const size_t n = size * count;
  try {
    if (!body->take(std::string_view(data, n))) return CURL_WRITEFUNC_ERROR;
    return n;
  } catch (const std::exception& e) {
    body->failure = fmt::format("{}: {}", body->url, e.what());
  } catch (...) {
    body->failure = fmt::format("{}: the body could not be kept", body->url);
  }
  return CURL_WRITEFUNC_ERROR;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto* body = static_cast<Body*>(user);
  try {
    return body->keep_going() ? 0 : 1;
  } catch (...) {
    body->failure = fmt::format("{}: the transfer could not be followed", body->url);
    return 1;
  }
}

// The ETag header of the final answer; empty when absent.
std::string etag_of(CURL* easy) {
  struct curl_header* h = nullptr;
  if (curl_easy_header(easy, "ETag", 0, CURLH_HEADER, -1, &h) != CURLHE_OK || !h || !h->value)
    return {};
  return h->value;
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
  Transfer(Easy easy, const DownloadOptions& options, const DownloadRequest& request,
           std::string_view url)
      : easy_(std::move(easy)), options_(options) {
    errbuf_[0] = '\0';
    body_.easy = easy_.get();
    body_.request = &request;
    body_.options = &options_;
    body_.url = std::string(url);
    body_.arm_deadline();
  }

  // Options that hold for every request of the call (the first and each redirect).
  Result<> configure() {
    CURL* h = easy_.get();
    auto set = [&](CURLoption opt, auto value) -> Result<> {
      if (CURLcode rc = curl_easy_setopt(h, opt, value); rc != CURLE_OK)
        return std::unexpected(curl_failure("curl_easy_setopt", rc, nullptr));
      return {};
    };
    Result<> r;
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
             set(CURLOPT_NOPROGRESS, 0L),
             set(CURLOPT_XFERINFOFUNCTION, &on_progress),
             set(CURLOPT_XFERINFODATA, static_cast<void*>(&body_)),
         }) {
      if (!step) return step;
    }
    if (!options_.ca_file.empty()) {
      if (auto s = set(CURLOPT_CAINFO, options_.ca_file.c_str()); !s) return s;
    }
    if (body_.request->accept_gzip) {
      if (auto s = set(CURLOPT_ACCEPT_ENCODING, "gzip"); !s) return s;
    }
    if (!body_.request->etag.empty()) {
      // Quotes and control characters cannot come from a well-formed ETag: such a
      // validator is not sent rather than split into further headers.
      const std::string& tag = body_.request->etag;
      const bool clean = std::all_of(tag.begin(), tag.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f;
      });
      if (clean) {
        headers_.reset(curl_slist_append(nullptr, ("If-None-Match: " + tag).c_str()));
        if (!headers_) return std::unexpected(curl_failure("curl_slist_append", CURLE_OUT_OF_MEMORY, nullptr));
        if (auto s = set(CURLOPT_HTTPHEADER, headers_.get()); !s) return s;
      }
    }
    return {};
  }

  // The first request: libcurl gets the origin and path; a path holding a fragment goes
  // out through a custom request target, since libcurl never sends fragments itself.
  Result<> aim_first(const std::string& origin, const ParsedUrl& u) {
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

  Result<> aim_redirect(const std::string& url) {
    for (auto [opt, value] : {std::pair{CURLOPT_REQUEST_TARGET, static_cast<const char*>(nullptr)},
                              std::pair{CURLOPT_URL, url.c_str()}}) {
      if (CURLcode rc = curl_easy_setopt(easy_.get(), opt, value); rc != CURLE_OK)
        return std::unexpected(curl_failure("curl_easy_setopt", rc, nullptr));
    }
    secure_ = starts_with_scheme(url, "https");
    return {};
  }

  // Runs requests until an answer that is not a redirect we follow.
  Result<DownloadResponse> run() {
    for (int redirects = 0;; ++redirects) {
      body_.reset_response();
      errbuf_[0] = '\0';
      if (CURLcode rc = curl_easy_perform(easy_.get()); rc != CURLE_OK) {
        if (!body_.failure.empty()) return std::unexpected(body_.failure);
        return std::unexpected(
            fmt::format("{}: {}", body_.url, curl_failure("curl_easy_perform", rc, errbuf_)));
      }
      // A body that ended before the first callback saw the headers (an empty one).
      if (!body_.started && !body_.start()) return std::unexpected(body_.failure);
      auto next = redirect_target();
      if (!next) return finish();
      // A redirect we may not follow is no answer: its body is not what was asked for.
      if (!next->follow)
        return std::unexpected(
            fmt::format("{}: redirect to {} not followed", body_.url,
                        platform::printable(next->location)));
      if (redirects >= options_.max_redirects) {
        std::string detail = fmt::format("Maximum ({}) redirects followed", options_.max_redirects);
        return std::unexpected(fmt::format(
            "{}: {}", body_.url,
            curl_failure("curl_easy_perform", CURLE_TOO_MANY_REDIRECTS, detail.c_str())));
      }
      log::trace(fmt::format("winhttp.download: redirected to {}", next->location));
      if (auto a = aim_redirect(next->location); !a) return std::unexpected(a.error());
    }
  }

 private:
  // The final answer; a redirect answer returned as it is still reaches the sink.
  Result<DownloadResponse> finish() {
    DownloadResponse out;
    curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &out.status);
    out.etag = etag_of(easy_.get());
    if (body_.redirect && body_.request->sink && !body_.bytes.empty()) {
      if (auto ok = body_.request->sink(body_.bytes); !ok) return std::unexpected(ok.error());
      body_.bytes.clear();
    }
    body_.redirect = false;
    body_.report(true);
    out.received = body_.received;
    out.body = std::move(body_.bytes);
    return out;
  }

  long stall_seconds() const {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(options_.stall_timeout).count();
    return secs < 1 ? 1L : static_cast<long>(secs);
  }

  // Where a redirect answer points and whether we go there.
  struct Redirect {
    std::string location;
    bool follow = false;
  };

  // None when this answer is the final one: not a redirect status, or no Location. A
  // Location with a scheme other than http(s), or a step down from https to http, is
  // not followed.
  std::optional<Redirect> redirect_target() {
    long status = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
    if (!is_followed_redirect(status)) return std::nullopt;
    char* location = nullptr;
    if (curl_easy_getinfo(easy_.get(), CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
      return Redirect{std::string(location), follows(location)};
    // libcurl resolves only locations it can parse; any other is shown as the server sent it.
    struct curl_header* h = nullptr;
    if (curl_easy_header(easy_.get(), "Location", 0, CURLH_HEADER, -1, &h) != CURLHE_OK || !h ||
        !h->value || !*h->value)
      return std::nullopt;
    return Redirect{std::string(h->value), false};
  }

  bool follows(std::string_view url) const {
    const bool https = starts_with_scheme(url, "https");
    if (!https && !starts_with_scheme(url, "http")) return false;
    return !(secure_ && !https);
  }

  struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  };
  Easy easy_;
  DownloadOptions options_;
  Body body_;
  std::unique_ptr<curl_slist, SlistDeleter> headers_;
  bool secure_ = false;
  char errbuf_[CURL_ERROR_SIZE];
};

}  // namespace

Result<ParsedUrl> parse_url(std::string_view url) {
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

namespace {

Result<DownloadResponse> run_download(std::string_view url,
                                                          const DownloadOptions& options,
                                                          const DownloadRequest& request) {
  if (log::enabled(log::Level::trace)) log::trace(fmt::format("winhttp.download: GET {}", url));
  auto parsed = parse_url(url);
  if (!parsed) return std::unexpected(parsed.error());
  auto origin = origin_for(*parsed);
  if (!origin) return std::unexpected(fmt::format("{}: {}", url, origin.error()));
  if (request.cancel && request.cancel->load()) return std::unexpected(fmt::format("{}: cancelled", url));

  init_curl_once();
  Easy easy(curl_easy_init());
  if (!easy)
    return std::unexpected(
        fmt::format("{}: {}", url, curl_failure("curl_easy_init", CURLE_FAILED_INIT, nullptr)));
  Transfer transfer(std::move(easy), options, request, url);
  if (auto c = transfer.configure(); !c) return std::unexpected(fmt::format("{}: {}", url, c.error()));
  if (auto a = transfer.aim_first(*origin, *parsed); !a)
    return std::unexpected(fmt::format("{}: {}", url, a.error()));
  auto answer = transfer.run();
  if (answer && log::enabled(log::Level::debug))
    log::debug(fmt::format("winhttp.download: {} bytes from {}", answer->received, url));
  return answer;
}

}  // namespace

DownloadOptions download_defaults() { return current_defaults(); }

DownloadRequest document_request(std::string_view prefix) {
  const DownloadOptions d = current_defaults();
  DownloadRequest r;
  r.limit = d.document_limit;
  r.limit_prefix = std::string(prefix);
  r.deadline = d.document_deadline;
  r.accept_gzip = true;
  return r;
}

DownloadRequest package_request(SinkFn sink) {
  DownloadRequest r;
  r.sink = std::move(sink);
  r.package_deadline = true;
  return r;
}

Result<DownloadResponse> download(std::string_view url,
                                                      const DownloadRequest& request) {
  try {
    return run_download(url, current_defaults(), request);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("{}: {}", url, e.what()));
  }
}

bool is_cancelled_error(std::string_view error) { return error.ends_with(": cancelled"); }

Result<std::string> download(std::string_view url) {
  return download(url, current_defaults());
}

Result<std::string> download(std::string_view url,
                                                 const DownloadOptions& options) {
  try {
    const DownloadRequest whole;
    auto answer = run_download(url, options, whole);
    if (!answer) return std::unexpected(answer.error());
    return std::move(answer->body);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("{}: {}", url, e.what()));
  }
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
