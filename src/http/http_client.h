#pragma once
// The HTTP client: one blocking GET, bounded in size and time, with progress and cancel.
//
// Every call parses the URL with our own small parser first (so malformed URLs fail with
// our messages before anything touches the network), then runs the system's client: one
// libcurl easy handle on Linux (http_client_posix.cpp), one WinHTTP session on Windows
// (http_client_win32.cpp), closed again at the end of the call. Behaviour on both: user
// agent "Veldra", TLS peer and host verification, any HTTP status accepted, connect
// time-out 60 s, a transfer that stalls for 30 s fails, and at most 10 redirects (301,
// 302, 303, 307, 308) followed, never from https to http nor to another scheme: such a
// redirect is the error "<url>: redirect to <location> not followed" (a redirect status
// without a Location is an answer like any other). An IPv4 host may be written in any
// spelling the classic resolver takes ("127.1", "0x7f.0.0.1", "2130706433"); it is sent
// in its dotted form. The proxy: from the environment on Linux (http_proxy, https_proxy,
// no_proxy), from the user's settings on Windows (automatic discovery or a configuration
// script as the system runs them, a fixed proxy and its bypass list).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include "platform/result.h"

namespace veldra::sources {

// A URL as the client understands it. No percent-decoding, user-info, bracketed IPv6
// literal or fragment handling: such characters stay in the host or path as written.
struct ParsedUrl {
  bool secure = false;
  std::string host;
  uint16_t port = 0;
  // Starts with "/"; includes the query string and fragment exactly as written.
  std::string path;

  bool operator==(const ParsedUrl&) const = default;
};

// "bad url (no scheme): <url>", "unsupported scheme `<scheme>` (http/https only)",
// "bad port in <url>", "empty host in <url>" (the port is checked before the host).
[[nodiscard]] Result<ParsedUrl> parse_url(std::string_view url);

// Process-wide transfer settings and the bounds of the two kinds of download. Tests
// replace them with DownloadDefaultsOverride to trust their own CA and shorten the times.
struct DownloadOptions {
  std::chrono::milliseconds connect_timeout{60'000};
  // A transfer that receives nothing for this long fails.
  std::chrono::milliseconds stall_timeout{30'000};
  int max_redirects = 10;
  // Certificate authorities to trust instead of the system store (tests use their own).
  // Linux only: on Windows a download with one set fails (the system store decides).
  std::filesystem::path ca_file;
  // Documents (meta and search answers): held in memory up to this size, within this time.
  uint64_t document_limit = uint64_t{8} << 20;
  std::chrono::milliseconds document_deadline{60'000};
  // Packages: `package_deadline` plus `package_deadline_step` per `package_deadline_block`
  // bytes of the declared length; without a declared length the deadline is re-armed as
  // data arrives, never beyond `package_deadline_cap` in all.
  std::chrono::milliseconds package_deadline{120'000};
  std::chrono::milliseconds package_deadline_step{1'000};
  uint64_t package_deadline_block = 256 * 1024;
  std::chrono::milliseconds package_deadline_cap{2 * 3600 * 1000};
};

// The current process-wide settings.
DownloadOptions download_defaults();

// Set from any thread to stop a running download; the download then fails with
// "<url>: cancelled" (see is_cancelled_error).
using CancelToken = std::shared_ptr<std::atomic<bool>>;
inline CancelToken make_cancel_token() { return std::make_shared<std::atomic<bool>>(false); }

// Bytes received so far and the declared length of the body (none: not declared).
using ProgressFn = std::function<void(uint64_t received, std::optional<uint64_t> total)>;
// Receives the body piece by piece; an error ends the transfer with that text, as it is.
using SinkFn = std::function<Result<>(std::string_view bytes)>;
// Sees the declared length before any byte of the body is kept; an error refuses it.
using LengthCheckFn = std::function<Result<>(uint64_t declared)>;

// One download: where the body goes and what bounds it.
struct DownloadRequest {
  // The body is kept in memory up to `limit` bytes ("<limit_prefix>: body of <url> exceeds
  // <limit>"); none: no limit. Ignored when `sink` takes the body.
  std::optional<uint64_t> limit;
  std::string limit_prefix = "download";
  // Overall time for the whole call, redirects included; zero: none.
  std::chrono::milliseconds deadline{0};
  // The package rule: the deadline grows with the declared length (see DownloadOptions).
  bool package_deadline = false;
  ProgressFn progress;
  CancelToken cancel;
  // A validator: sent as If-None-Match when not empty (a 304 then answers no body).
  std::string etag;
  // Sends "Accept-Encoding: gzip" and inflates the answer (documents only: the limit then
  // applies to the inflated bytes).
  bool accept_gzip = false;
  SinkFn sink;
  LengthCheckFn check_length;
};

// The final answer: its HTTP status, its ETag header (empty when absent) and its body
// (empty when a sink took it). Any status counts as an answer.
struct DownloadResponse {
  long status = 0;
  std::string etag;
  std::string body;
  uint64_t received = 0;  // body bytes, kept or sunk
};

// A document download: `prefix` names the caller in the size error; the limit and the
// deadline come from the process-wide settings.
DownloadRequest document_request(std::string_view prefix);
// A package download into `sink`, with the package deadline rule.
DownloadRequest package_request(SinkFn sink);

// The one download operation. Errors name the URL: transfer failures read "<url>: <step>
// failed: <libcurl's error text> (curl error <code>)" on Linux and "<url>: <WinHTTP call>
// failed: <system text> (os error <code>)" on Windows, bounds "<url>: deadline of <d>
// passed", "<url>: cancelled". Logs "winhttp.download: GET <url>" (trace) and
// "winhttp.download: <n> bytes from <url>" (debug) under the target "app". No exception
// leaves it or crosses a libcurl callback.
[[nodiscard]] Result<DownloadResponse> download(std::string_view url,
                                                                    const DownloadRequest& request);
// Whether a download error is a cancellation.
bool is_cancelled_error(std::string_view error);

// The whole body in memory with no limit and no deadline beyond the stall rule (tests and
// benchmarks compare the transfer itself through these).
[[nodiscard]] Result<std::string> download(std::string_view url);
[[nodiscard]] Result<std::string> download(std::string_view url,
                                                               const DownloadOptions& options);

// Test seam: while alive, download(url) uses `options` instead of the defaults, so tests
// of the commands can trust their own CA and shorten the stall time-out.
class DownloadDefaultsOverride {
 public:
  explicit DownloadDefaultsOverride(DownloadOptions options);
  ~DownloadDefaultsOverride();
  DownloadDefaultsOverride(const DownloadDefaultsOverride&) = delete;
  DownloadDefaultsOverride& operator=(const DownloadDefaultsOverride&) = delete;

 private:
  DownloadOptions previous_;
};

}  // namespace veldra::sources
