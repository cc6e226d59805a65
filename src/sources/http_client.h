#pragma once
// The HTTP client: one blocking GET that answers the whole body in memory.
//
// Every call parses the URL with our own small parser first (so malformed URLs fail with
// our messages before anything touches the network), then runs one libcurl easy handle
// and closes it. Behaviour kept from the platform client this replaces: user agent
// "Veldra", proxy from the environment (http_proxy, https_proxy, no_proxy), TLS peer and
// host verification, any HTTP status accepted, connect time-out 60 s, a transfer that
// stalls for 30 s fails, and at most 10 redirects (301, 302, 303, 307, 308) followed,
// never from https to http: such a redirect answer is returned as it is.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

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
[[nodiscard]] std::expected<ParsedUrl, std::string> parse_url(std::string_view url);

struct DownloadOptions {
  std::chrono::milliseconds connect_timeout{60'000};
  // A transfer that receives nothing for this long fails.
  std::chrono::milliseconds stall_timeout{30'000};
  int max_redirects = 10;
  // Certificate authorities to trust instead of the system store (tests use their own).
  std::filesystem::path ca_file;
};

// The body of `url` (bytes in a string), or an error message. Failures of the transfer
// read "<step> failed: <libcurl's error text> (curl error <code>)". Logs
// "winhttp.download: GET <url>" (trace) and "winhttp.download: <n> bytes from <url>"
// (debug) under the target "app".
[[nodiscard]] std::expected<std::string, std::string> download(std::string_view url);
[[nodiscard]] std::expected<std::string, std::string> download(std::string_view url,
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
