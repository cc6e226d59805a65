// The download operation as both systems share it: the URL parser, the process-wide
// settings, the accounting of each body against its bounds and the redirect rules. The
// transfer itself is http_client_posix.cpp (libcurl) or http_client_win32.cpp (WinHTTP).
#include "http/http_client.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "http/transfer.h"
#include "log/log.h"
#include "platform/memory.h"
#include "platform/result.h"

namespace veldra::sources {
namespace {

std::mutex g_defaults_mutex;
// Read and replaced only under g_defaults_mutex.
DownloadOptions g_defaults;

// Hands out a copy, so a download keeps one consistent set of options even if an override is
// installed or removed while it runs.
DownloadOptions current_defaults() {
  std::lock_guard lock(g_defaults_mutex);
  return g_defaults;
}

// Port text after the colon: an optional "+", then decimal digits only, at most 65535.
std::optional<uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checked after each digit, so a long digit string is refused before the 32-bit value can
    // wrap. Leading zeros are fine: "00080" gives 80.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

// One part of a numeric IPv4 spelling: decimal, octal after a leading 0, hex after 0x.
std::optional<uint64_t> ipv4_part(std::string_view text) {
  unsigned base = 10;
  // The size tests keep a lone "0" decimal. "0x" loses its prefix and is then refused as empty.
  if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    base = 8;
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && std::isxdigit(static_cast<unsigned char>(c))) {
      digit = static_cast<unsigned>(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    } else {
      return std::nullopt;
    }
    // Catches 8 and 9 in an octal part: "010" is 8, while "08" is no number.
    if (digit >= base) return std::nullopt;
    value = value * base + digit;
    // Stopping at 32 bits here also keeps the 64-bit multiplication from overflowing on long
    // input.
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return value;
}

}  // namespace

namespace transfer {

// Only exact multiples are shortened, so a limit in a message is never rounded: 8388608 gives "8
// MiB", 8388609 gives "8388609 bytes".
std::string describe_size(uint64_t bytes) {
  if (bytes >= (uint64_t{1} << 20) && bytes % (uint64_t{1} << 20) == 0)
    return fmt::format("{} MiB", bytes >> 20);
  return fmt::format("{} bytes", bytes);
}

std::string describe_duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// Other 3xx statuses count as final answers. 304 in particular has to reach the caller, since it
// answers a conditional request.
bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool starts_with_scheme(std::string_view url, std::string_view scheme) {
  if (url.size() < scheme.size() + 3) return false;
  for (size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  return url.substr(scheme.size(), 3) == "://";
}

// Moving from http to https is allowed, but a secure request is never sent on to plain http.
// `location` must already be absolute, because a relative one has no scheme and is refused.
bool may_follow(bool from_secure, std::string_view location) {
  const bool https = starts_with_scheme(location, "https");
  if (!https && !starts_with_scheme(location, "http")) return false;
  return !(from_secure && !https);
}

std::string resolve_location(std::string_view base, std::string_view location) {
  // A scheme: letters, digits, "+", "-" and "." before the first ":", starting with a letter.
  const size_t colon = location.find(':');
  if (colon != std::string_view::npos && colon > 0 &&
      std::isalpha(static_cast<unsigned char>(location[0]))) {
    const auto scheme = location.substr(0, colon);
    const bool is_scheme = std::all_of(scheme.begin(), scheme.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
    // A colon alone proves nothing: in "a/b:c" the slash before it rules out a scheme, so the text
    // is resolved as a relative path.
    if (is_scheme) return std::string(location);
  }
  const size_t sep = base.find("://");
  if (sep == std::string_view::npos) return std::string(location);
  const std::string_view scheme = base.substr(0, sep);
  if (location.starts_with("//")) return fmt::format("{}:{}", scheme, location);
  const size_t path_at = base.find('/', sep + 3);
  const std::string_view origin = base.substr(0, path_at);
  std::string_view path =
      path_at == std::string_view::npos ? std::string_view("/") : base.substr(path_at);
  if (location.starts_with("/")) return fmt::format("{}{}", origin, location);
  // The base's path without its query and fragment.
  path = path.substr(0, std::min(path.find('?'), path.find('#')));
  if (location.empty()) return fmt::format("{}{}", origin, path);
  if (location.starts_with("?")) return fmt::format("{}{}{}", origin, path, location);
  // Keeps the path up to and including its last slash, so the new name replaces the last segment:
  // "/a/b" leaves "/a/".
  const std::string_view dir = path.substr(0, path.rfind('/') + 1);
  return fmt::format("{}{}{}", origin, dir, location);
}

// Escapes spaces, control characters and non-ASCII bytes, which cannot stand in a request line: a
// space becomes "%20". A "%" passes unchanged, so text that is already escaped is not escaped
// twice.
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

std::optional<std::string> ipv4_dotted(std::string_view host) {
  if (host.empty() || host.size() > 64) return std::nullopt;
  uint64_t parts[4];
  size_t count = 0;
  for (;;) {
    const size_t dot = host.find('.');
    // Tested before the store below, so a fifth part never writes past the array.
    if (count == 4) return std::nullopt;
    auto part = ipv4_part(host.substr(0, dot));
    if (!part) return std::nullopt;
    parts[count++] = *part;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  // Every part but the last is one byte; the last fills the bytes that are left.
  uint64_t address = 0;
  for (size_t i = 0; i + 1 < count; ++i) {
    if (parts[i] > 0xFF) return std::nullopt;
    address |= parts[i] << (24 - 8 * i);
  }
  const uint64_t last = parts[count - 1];
  // With n parts the last one has 32 - 8(n - 1) bits. In "127.1" that is 24, so it must be below
  // 16777216; 64-bit arithmetic is needed because a single part allows the full 2^32 range.
  if (last >= (uint64_t{1} << (32 - 8 * (count - 1)))) return std::nullopt;
  address |= last;
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
                     (address >> 8) & 0xFF, address & 0xFF);
}

// A tag is sent back as a header value, where a line break would end the header and begin another.
// Control characters therefore disqualify it, tabs included.
bool sendable_validator(std::string_view tag) {
  return std::all_of(tag.begin(), tag.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f;
  });
}

// Clears what belongs to one response, so that the next hop starts counting from zero. The
// deadline and the start time stay, which makes redirects share the time budget.
void Receiver::reset_response() {
  started = false;
  redirect = false;
  bytes.clear();
  received = 0;
  total.reset();
}

std::optional<uint64_t> Receiver::memory_limit() const {
  // A redirect's own body is never large; a body bound for the sink is not held here.
  if (redirect) return options->document_limit;
  return request->limit;
}

// Sets the time by which the transfer must end. A package deadline replaces the plain one and
// never passes the cap, which is measured from the start.
void Receiver::arm_deadline() {
  if (request->deadline.count() > 0) deadline = began + request->deadline;
  if (!request->package_deadline) return;
  const auto cap = began + options->package_deadline_cap;
  Clock::time_point d;
  if (total) {
    // Whole blocks only: with a block of 10 MiB, a body of 35 MiB earns three extra steps. The
    // lower bound of 1 prevents division by zero, and the upper bound on the count limits the
    // product below.
    const uint64_t blocks = *total / std::max<uint64_t>(options->package_deadline_block, 1);
    const auto extra = options->package_deadline_step *
                       static_cast<int64_t>(std::min<uint64_t>(blocks, 1u << 30));
    d = began + options->package_deadline + extra;
  } else {
    // No declared length: the deadline moves on with every byte that arrives.
    d = Clock::now() + options->package_deadline;
  }
  deadline = std::min(d, cap);
}

// Call only when memory_limit() has a value, as it is read unchecked here; both callers test it
// first.
std::string Receiver::limit_error() const {
  return fmt::format("{}: body of {} exceeds {}", request->limit_prefix, url,
                     describe_size(*memory_limit()));
}

bool Receiver::start(long status, std::optional<uint64_t> declared) {
  started = true;
  // Must be set before the checks below, because memory_limit() picks its bound by it.
  redirect = is_followed_redirect(status);
  total = declared;
  if (total) {
    // An oversized declared length fails here, before any of the body is read. take() applies the
    // same bound to the bytes that really arrive.
    if (auto limit = memory_limit(); memory_body() && limit && *total > *limit) {
      failure = limit_error();
      return false;
    }
    // The caller's length check concerns the wanted body, so the length of an intermediate
    // redirect is not put to it.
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
    platform::prefer_huge_pages(bytes.data(), bytes.capacity());
  }
  return true;
}

bool Receiver::take(std::string_view data) {
  if (memory_body()) {
    // Tested before appending, so the buffer never grows past the limit. A body of exactly the
    // limit passes: with 90 of 100 bytes held, 10 more fit and 11 fail.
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
  // Only a body without a declared length gets its deadline moved; otherwise start() has already
  // fixed it.
  if (!redirect && request->package_deadline && !total) arm_deadline();
  report(false);
  return true;
}

// Calls the progress callback at most once per 100 ms, except that the final report skips the
// throttle so the caller sees the end count.
void Receiver::report(bool final) {
  if (!request->progress || redirect) return;
  const auto now = Clock::now();
  if (!final && now - last_progress < std::chrono::milliseconds(100)) return;
  last_progress = now;
  request->progress(received, total);
}

// False ends the transfer, with `failure` holding the reason. Cancellation is looked at first and
// so wins over a passed deadline.
bool Receiver::keep_going() {
  if (request->cancel && request->cancel->load()) {
    failure = fmt::format("{}: cancelled", url);
    return false;
  }
  if (Clock::now() > deadline) {
    // This is the time allowed since the start, including any extension, not the time actually
    // elapsed.
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - began);
    failure = fmt::format("{}: deadline of {} passed", url, describe_duration(spent));
    return false;
  }
  return true;
}

Result<DownloadResponse> Receiver::finish(long status, std::string etag) {
  DownloadResponse out;
  out.status = status;
  out.etag = std::move(etag);
  // A redirect that ends up as the final answer had its body held in memory. A caller with a sink
  // expects it there, so it is passed on now and `body` stays empty.
  if (redirect && request->sink && !bytes.empty()) {
    if (auto ok = request->sink(bytes); !ok) return std::unexpected(ok.error());
    bytes.clear();
  }
  // report() is silent while this is set, so it is cleared before the final report.
  redirect = false;
  report(true);
  out.received = received;
  out.body = std::move(bytes);
  return out;
}

struct GzipStream::State {
  z_stream z{};
  bool ended = false;
};

GzipStream::GzipStream() : state_(new State) {
  // 16 + MAX_WBITS: a gzip wrapper, not zlib's own.
  if (inflateInit2(&state_->z, 16 + MAX_WBITS) != Z_OK) {
    // The destructor does not run when a constructor throws, so the state is freed here.
    delete state_;
    throw std::bad_alloc();
  }
}

GzipStream::~GzipStream() {
  inflateEnd(&state_->z);
  delete state_;
}

// Inflates one piece of the body and passes the output on in chunks of up to 64 KiB. The zlib
// state lives on between calls, so pieces may be cut anywhere. False means that `out` asked to
// stop; corrupt data is an error instead.
Result<bool> GzipStream::feed(std::string_view data, const Out& out) {
  z_stream& z = state_->z;
  char buffer[64 * 1024];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  while (z.avail_in > 0 && !state_->ended) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    const int rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
      return std::unexpected(fmt::format("the gzip body is corrupt (zlib error {})", rc));
    const size_t produced = sizeof buffer - z.avail_out;
    if (produced > 0 && !out(std::string_view(buffer, produced))) return false;
    if (rc == Z_STREAM_END) state_->ended = true;
    // No progress is possible without more input, so leave rather than loop forever; the next
    // piece continues from here.
    if (rc == Z_BUF_ERROR && produced == 0) break;
  }
  // Bytes after the end of the stream are not part of the body.
  return true;
}

// Call after the last piece. Without it a truncated body would look complete, since feed() accepts
// any valid beginning; an empty body fails too.
Result<> GzipStream::finish() const {
  if (!state_->ended) return std::unexpected(std::string("the gzip body ended early"));
  return {};
}

}  // namespace transfer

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

Result<DownloadResponse> run_download(std::string_view url, const DownloadOptions& options,
                                      const DownloadRequest& request) {
  if (log::enabled(log::Level::trace)) log::trace(fmt::format("winhttp.download: GET {}", url));
  auto parsed = parse_url(url);
  if (!parsed) return std::unexpected(parsed.error());
  // A request cancelled beforehand never reaches the network. The wording must match keep_going(),
  // as is_cancelled_error() goes by it.
  if (request.cancel && request.cancel->load())
    return std::unexpected(fmt::format("{}: cancelled", url));
  auto answer = transfer::system_download(url, *parsed, options, request);
  if (answer && log::enabled(log::Level::debug))
    log::debug(fmt::format("winhttp.download: {} bytes from {}", answer->received, url));
  return answer;
}

}  // namespace

DownloadOptions download_defaults() { return current_defaults(); }

// The limit and deadline are copied now, while download() reads the defaults again when it runs.
// An override meant for both must be in place before this call.
DownloadRequest document_request(std::string_view prefix) {
  const DownloadOptions d = current_defaults();
  DownloadRequest r;
  r.limit = d.document_limit;
  r.limit_prefix = std::string(prefix);
  r.deadline = d.document_deadline;
  r.accept_gzip = true;
  return r;
}

// Sets no size limit here: the body goes to the sink piece by piece, and its time allowance
// follows its length.
DownloadRequest package_request(SinkFn sink) {
  DownloadRequest r;
  r.sink = std::move(sink);
  r.package_deadline = true;
  return r;
}

Result<DownloadResponse> download(std::string_view url, const DownloadRequest& request) {
  try {
    return run_download(url, current_defaults(), request);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("{}: {}", url, e.what()));
  }
}

// Cancellation is known only by the end of the message, so a caller may add text in front of it
// but not behind.
bool is_cancelled_error(std::string_view error) { return error.ends_with(": cancelled"); }

Result<std::string> download(std::string_view url) { return download(url, current_defaults()); }

Result<std::string> download(std::string_view url, const DownloadOptions& options) {
  try {
    const DownloadRequest whole;
    auto answer = run_download(url, options, whole);
    if (!answer) return std::unexpected(answer.error());
    return std::move(answer->body);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("{}: {}", url, e.what()));
  }
}

// Swaps the process-wide options for the lifetime of this object. Overrides must end in reverse
// order: if an outer one ended first, the inner one would later bring the outer one's options
// back.
DownloadDefaultsOverride::DownloadDefaultsOverride(DownloadOptions options) {
  std::lock_guard lock(g_defaults_mutex);
  previous_ = std::exchange(g_defaults, std::move(options));
}

DownloadDefaultsOverride::~DownloadDefaultsOverride() {
  std::lock_guard lock(g_defaults_mutex);
  g_defaults = std::move(previous_);
}

}  // namespace veldra::sources
