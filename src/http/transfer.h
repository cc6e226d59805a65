#pragma once
// What the two system clients share (libcurl on Linux, WinHTTP on Windows): the accounting
// of one response body against the request's bounds, the redirect rules, and the small
// text helpers behind the error messages. Internal to the http layer and its tests.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_client.h"
#include "platform/result.h"

namespace veldra::sources::transfer {

using Clock = std::chrono::steady_clock;

// "8 MiB" for whole MiB, else "<n> bytes".
std::string describe_size(uint64_t bytes);
// "2 s" for whole seconds, else "<n> ms".
std::string describe_duration(std::chrono::milliseconds d);

// 301, 302, 303, 307 and 308.
bool is_followed_redirect(long status);
// Whether `url` starts with "<scheme>://", the scheme compared without case.
bool starts_with_scheme(std::string_view url, std::string_view scheme);
// Whether a redirect to the absolute URL `location` may be followed from a request that
// was (not) over TLS: http and https only, never from https down to http.
bool may_follow(bool from_secure, std::string_view location);
// The absolute URL a Location header names, read against the URL that answered it
// ("/x", "x", "//host/x" and "?q" forms). A location that already carries a scheme is
// returned as it is. No dot segments are removed: the path goes out as written.
std::string resolve_location(std::string_view base, std::string_view location);

// Bytes that may not stand in an HTTP request line are sent percent-encoded; everything
// else of the path (query string and fragment included) goes out as written.
std::string request_target(std::string_view path);

// The dotted form of an IPv4 address written in any of the spellings the classic resolver
// takes: one to four parts, each decimal, octal (leading 0) or hex (leading 0x), the last
// part filling the remaining bytes ("127.1", "0x7f.0.0.1", "017700000001", "2130706433").
// None for any other host, and for text around the number ("127.1 x").
std::optional<std::string> ipv4_dotted(std::string_view host);

// An ETag we may send back as If-None-Match: no control characters (no header splitting).
bool sendable_validator(std::string_view tag);

// One response body measured against the request: the memory limit, the sink, the
// declared length check, the deadlines, progress and cancel. The system client feeds it
// the status and declared length once the headers are in, then the body piece by piece;
// a false answer means stop, with the text in `failure`.
struct Receiver {
  const DownloadRequest* request = nullptr;
  const DownloadOptions* options = nullptr;
  std::string url;  // the URL the caller asked for: every error names it

  // Per response (reset for each redirect).
  bool started = false;   // the headers were seen
  bool redirect = false;  // a redirect status: its body is kept aside, never sunk
  std::string bytes;
  uint64_t received = 0;
  std::optional<uint64_t> total;

  // Per call.
  Clock::time_point began = Clock::now();
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point last_progress{};
  std::string failure;

  void reset_response();
  bool memory_body() const { return redirect || !request->sink; }
  std::optional<uint64_t> memory_limit() const;
  // The overall deadline, and the package rule once the declared length is known.
  void arm_deadline();
  std::string limit_error() const;

  // The headers are complete: the status and the declared length (none: not declared).
  bool start(long status, std::optional<uint64_t> declared);
  // The next piece of the body.
  bool take(std::string_view data);
  // Progress to the caller, at most ten times a second (and once at the end).
  void report(bool final);
  // Cancel and the deadline; called often while the transfer runs or waits.
  bool keep_going();
  // The answer as the caller receives it: a redirect answer returned as it is still
  // reaches the sink.
  Result<DownloadResponse> finish(long status, std::string etag);
};

// Inflates a gzip body as it arrives (for systems whose client does not do it itself),
// passing the plain bytes on. Refuses corrupt data and a stream that ends early.
class GzipStream {
 public:
  GzipStream();
  ~GzipStream();
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  using Out = std::function<bool(std::string_view)>;
  // The plain bytes of `data` go to `out` (false from `out` stops with that answer).
  // An error: the data is no gzip stream; false: `out` asked to stop.
  Result<bool> feed(std::string_view data, const Out& out);
  // The end of the body: an error unless the stream was complete.
  Result<> finish() const;

 private:
  struct State;
  State* state_;
};

// The system's transfer of one download: `parsed` is the caller's URL, already checked.
Result<DownloadResponse> system_download(std::string_view url, const ParsedUrl& parsed,
                                         const DownloadOptions& options,
                                         const DownloadRequest& request);

}  // namespace veldra::sources::transfer
