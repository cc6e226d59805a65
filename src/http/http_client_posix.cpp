// The transfer on libcurl: one easy handle per call, redirects followed by hand so that
// each Location is checked before anything is sent there.
#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "http/http_client.h"
#include "http/transfer.h"
#include "log/log.h"
#include "platform/printable.h"
#include "platform/result.h"

namespace veldra::sources::transfer {
namespace {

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

long status_of(CURL* easy) {
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::optional<uint64_t> declared_length(CURL* easy) {
  curl_off_t length = -1;
  if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0)
    return static_cast<uint64_t>(length);
  return std::nullopt;
}

// What the callbacks share with the call. libcurl calls them on the calling thread; they
// never throw (every step that may allocate is caught) and report a failure through the
// receiver's text and libcurl's abort value.
struct Body {
  CURL* easy = nullptr;
  Receiver receiver;
  // A gzip answer to a request that asked for one, inflated here rather than by libcurl,
  // which takes a gzip stream that ends early as a complete body.
  std::optional<GzipStream> gzip;

  void reset_response() {
    receiver.reset_response();
    gzip.reset();
  }

  bool start() {
    if (receiver.request->accept_gzip && content_encoding_is_gzip()) gzip.emplace();
    return receiver.start(status_of(easy), declared_length(easy));
  }

  bool take(std::string_view data) {
    if (!receiver.started && !start()) return false;
    if (!gzip) return receiver.take(data);
    auto fed = gzip->feed(data, [&](std::string_view plain) { return receiver.take(plain); });
    if (!fed) receiver.failure = fmt::format("{}: {}", receiver.url, fed.error());
    return fed && *fed;
  }

  // The end of a body that arrived whole.
  bool end() {
    if (!gzip) return true;
    if (auto done = gzip->finish(); !done) {
      receiver.failure = fmt::format("{}: {}", receiver.url, done.error());
      return false;
    }
    return true;
  }

  bool content_encoding_is_gzip() const {
    struct curl_header* h = nullptr;
    if (curl_easy_header(easy, "Content-Encoding", 0, CURLH_HEADER, -1, &h) != CURLHE_OK || !h ||
        !h->value)
      return false;
    std::string value(h->value);
    for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return value == "gzip" || value == "x-gzip";
  }

  // Called by libcurl often while the transfer runs and about once a second while idle.
  bool keep_going() {
    if (!receiver.keep_going()) return false;
    if (!receiver.started) {
      // The headers may end without any body byte (an empty or lying body): the checks
      // of the declared length must not wait for data that never comes.
      auto length = declared_length(easy);
      if (status_of(easy) != 0 && length && *length > 0) return start();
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
    body->receiver.failure = fmt::format("{}: {}", body->receiver.url, e.what());
  } catch (...) {
    body->receiver.failure = fmt::format("{}: the body could not be kept", body->receiver.url);
  }
  return CURL_WRITEFUNC_ERROR;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto* body = static_cast<Body*>(user);
  try {
    return body->keep_going() ? 0 : 1;
  } catch (...) {
    body->receiver.failure =
        fmt::format("{}: the transfer could not be followed", body->receiver.url);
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

class Transfer {
 public:
  Transfer(Easy easy, const DownloadOptions& options, const DownloadRequest& request,
           std::string_view url)
      : easy_(std::move(easy)), options_(options) {
    errbuf_[0] = '\0';
    body_.easy = easy_.get();
    body_.receiver.request = &request;
    body_.receiver.options = &options_;
    body_.receiver.url = std::string(url);
    body_.receiver.arm_deadline();
  }

  // Options that hold for every request of the call (the first and each redirect).
  Result<> configure() {
    CURL* h = easy_.get();
    auto set = [&](CURLoption opt, auto value) -> Result<> {
      if (CURLcode rc = curl_easy_setopt(h, opt, value); rc != CURLE_OK)
        return std::unexpected(curl_failure("curl_easy_setopt", rc, nullptr));
      return {};
    };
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
    const DownloadRequest& request = *body_.receiver.request;
    std::vector<std::string> lines;
    // Asked for by hand and inflated by Body (libcurl's own decoding is left off).
    if (request.accept_gzip) lines.push_back("Accept-Encoding: gzip");
    // Quotes and control characters cannot come from a well-formed ETag: such a
    // validator is not sent rather than split into further headers.
    if (!request.etag.empty() && sendable_validator(request.etag))
      lines.push_back("If-None-Match: " + request.etag);
    for (const std::string& line : lines) {
      curl_slist* grown = curl_slist_append(headers_.get(), line.c_str());
      if (!grown)
        return std::unexpected(curl_failure("curl_slist_append", CURLE_OUT_OF_MEMORY, nullptr));
      headers_.release();
      headers_.reset(grown);
    }
    if (headers_) {
      if (auto s = set(CURLOPT_HTTPHEADER, headers_.get()); !s) return s;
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
    Receiver& r = body_.receiver;
    for (int redirects = 0;; ++redirects) {
      body_.reset_response();
      errbuf_[0] = '\0';
      if (CURLcode rc = curl_easy_perform(easy_.get()); rc != CURLE_OK) {
        if (!r.failure.empty()) return std::unexpected(r.failure);
        return std::unexpected(
            fmt::format("{}: {}", r.url, curl_failure("curl_easy_perform", rc, errbuf_)));
      }
      // A body that ended before the first callback saw the headers (an empty one).
      if (!r.started && !body_.start()) return std::unexpected(r.failure);
      if (!body_.end()) return std::unexpected(r.failure);
      auto next = redirect_target();
      if (!next) return r.finish(status_of(easy_.get()), etag_of(easy_.get()));
      // A redirect we may not follow is no answer: its body is not what was asked for.
      if (!next->follow)
        return std::unexpected(fmt::format("{}: redirect to {} not followed", r.url,
                                           platform::printable(next->location)));
      if (redirects >= options_.max_redirects) {
        std::string detail = fmt::format("Maximum ({}) redirects followed", options_.max_redirects);
        return std::unexpected(fmt::format(
            "{}: {}", r.url,
            curl_failure("curl_easy_perform", CURLE_TOO_MANY_REDIRECTS, detail.c_str())));
      }
      log::trace(fmt::format("winhttp.download: redirected to {}", next->location));
      if (auto a = aim_redirect(next->location); !a) return std::unexpected(a.error());
    }
  }

 private:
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
    if (!is_followed_redirect(status_of(easy_.get()))) return std::nullopt;
    char* location = nullptr;
    if (curl_easy_getinfo(easy_.get(), CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
      return Redirect{std::string(location), may_follow(secure_, location)};
    // libcurl resolves only locations it can parse; any other is shown as the server sent it.
    struct curl_header* h = nullptr;
    if (curl_easy_header(easy_.get(), "Location", 0, CURLH_HEADER, -1, &h) != CURLHE_OK || !h ||
        !h->value || !*h->value)
      return std::nullopt;
    return Redirect{std::string(h->value), false};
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

Result<DownloadResponse> system_download(std::string_view url, const ParsedUrl& parsed,
                                         const DownloadOptions& options,
                                         const DownloadRequest& request) {
  auto origin = origin_for(parsed);
  if (!origin) return std::unexpected(fmt::format("{}: {}", url, origin.error()));
  init_curl_once();
  Easy easy(curl_easy_init());
  if (!easy)
    return std::unexpected(
        fmt::format("{}: {}", url, curl_failure("curl_easy_init", CURLE_FAILED_INIT, nullptr)));
  Transfer transfer(std::move(easy), options, request, url);
  if (auto c = transfer.configure(); !c) return std::unexpected(fmt::format("{}: {}", url, c.error()));
  if (auto a = transfer.aim_first(*origin, parsed); !a)
    return std::unexpected(fmt::format("{}: {}", url, a.error()));
  return transfer.run();
}

}  // namespace veldra::sources::transfer
