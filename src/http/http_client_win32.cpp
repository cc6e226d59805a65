// The transfer on WinHTTP (synchronous mode): one session per call, one connection and
// request per hop, redirects followed by hand so that each Location is checked before
// anything is sent there. A watchdog thread enforces cancel and the deadlines by closing
// the request handle, which ends a blocked WinHTTP call with an error.
#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cwctype>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/http_client.h"
#include "http/transfer.h"
#include "log/log.h"
#include "platform/printable.h"
#include "platform/result.h"
#include "platform/win32.h"

namespace veldra::sources::transfer {
namespace {

// The texts Windows gives the WinHTTP errors a download meets most, for systems whose
// winhttp.dll carries no message table.
std::string fallback_text(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "The operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "The server name or address could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "A connection with the server could not be established";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "The connection with the server was terminated abnormally";
    case ERROR_WINHTTP_INVALID_URL:
      return "The URL is invalid";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "A security error occurred";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "The server returned an invalid or unrecognized response";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "The operation was canceled";
    default:
      return "unknown error";
  }
}

// The system's text for a WinHTTP or Win32 error code, "<text> (os error <code>)". WinHTTP's
// own codes (12000 and up) have their texts in winhttp.dll, the rest in the system.
std::string os_error(DWORD code) {
  wchar_t* buffer = nullptr;
  HMODULE winhttp = GetModuleHandleW(L"winhttp.dll");
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                FORMAT_MESSAGE_IGNORE_INSERTS;
  if (winhttp) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  const DWORD n = FormatMessageW(flags, winhttp, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0,
                                 nullptr);
  std::string text = n > 0 ? platform::narrow(std::wstring_view(buffer, n)) : std::string();
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (std::isspace(static_cast<unsigned char>(text.back())) || text.back() == '.'))
    text.pop_back();
  if (text.empty()) text = fallback_text(code);
  return fmt::format("{} (os error {})", platform::printable(text), code);
}

// Some WinHTTP implementations (Wine's) pass the socket's own time-out up instead of
// WinHTTP's: callers see one code for one kind of failure.
DWORD winhttp_code(DWORD code) {
  if (code == WSAETIMEDOUT) return ERROR_WINHTTP_TIMEOUT;
  return code;
}

std::string step_failure(std::string_view step, DWORD code) {
  return fmt::format("{} failed: {}", step, os_error(winhttp_code(code)));
}

// A host goes to WinHttpConnect as a name, and through a proxy into a URL, where "@", "?",
// "#", "/" and the like would change its meaning and send the request elsewhere. Only what
// a host name or an IPv4 address holds is taken: letters, digits, "-", "." and "_", and
// bytes beyond ASCII for names in other scripts.
bool plain_host(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || std::isalnum(u) || c == '-' || c == '.' || c == '_';
  });
}

struct HandleCloser {
  void operator()(void* h) const { WinHttpCloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// One text header of the response; none when absent.
std::optional<std::wstring> header(HINTERNET request, DWORD query) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                      &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                           WINHTTP_NO_HEADER_INDEX))
    return std::nullopt;
  value.resize(size / sizeof(wchar_t));
  return value;
}

// The declared body length: decimal digits only, as many as fit in 64 bits.
std::optional<uint64_t> declared_length(HINTERNET request) {
  auto text = header(request, WINHTTP_QUERY_CONTENT_LENGTH);
  if (!text || text->empty() || text->size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (wchar_t c : *text) {
    if (c < L'0' || c > L'9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - L'0');
  }
  return value;
}

bool is_gzip(HINTERNET request) {
  auto text = header(request, WINHTTP_QUERY_CONTENT_ENCODING);
  if (!text) return false;
  std::wstring lower(*text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
  return lower == L"gzip" || lower == L"x-gzip";
}

// The current user's proxy settings, read once per download.
struct UserProxy {
  bool automatic = false;  // automatic discovery or a configuration script
  std::wstring auto_config_url;
  bool auto_detect = false;
  std::wstring fixed;  // a fixed proxy ("host:port", or per scheme)
  std::wstring bypass;

  static UserProxy read() {
    UserProxy out;
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&ie)) return out;
    out.auto_detect = ie.fAutoDetect != FALSE;
    if (ie.lpszAutoConfigUrl) out.auto_config_url = ie.lpszAutoConfigUrl;
    if (ie.lpszProxy) out.fixed = ie.lpszProxy;
    if (ie.lpszProxyBypass) out.bypass = ie.lpszProxyBypass;
    for (LPWSTR text : {ie.lpszAutoConfigUrl, ie.lpszProxy, ie.lpszProxyBypass})
      if (text) GlobalFree(text);
    out.automatic = out.auto_detect || !out.auto_config_url.empty();
    return out;
  }
};

// Before Windows 8.1 a session cannot run discovery or a configuration script itself: the
// proxy for `url` is asked for here and set on the request. False when none was found.
bool apply_discovered_proxy(HINTERNET session, HINTERNET request, const UserProxy& user,
                            const std::wstring& url) {
  WINHTTP_AUTOPROXY_OPTIONS auto_options{};
  if (user.auto_detect) {
    auto_options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
    auto_options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  if (!user.auto_config_url.empty()) {
    auto_options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
    auto_options.lpszAutoConfigUrl = user.auto_config_url.c_str();
  }
  auto_options.fAutoLogonIfChallenged = TRUE;
  WINHTTP_PROXY_INFO info{};
  if (!WinHttpGetProxyForUrl(session, url.c_str(), &auto_options, &info)) return false;
  WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info);
  if (info.lpszProxy) GlobalFree(info.lpszProxy);
  if (info.lpszProxyBypass) GlobalFree(info.lpszProxyBypass);
  return true;
}

// Cancel and the deadlines for the blocking calls. The receiver is only touched under the
// mutex, by the calling thread between calls and by the watchdog every 50 ms; when the
// watchdog finds the download must end while a call blocks, it closes the request handle,
// which makes that call fail at once.
class Watchdog {
 public:
  explicit Watchdog(Receiver& receiver) : receiver_(receiver) {
    thread_ = std::thread([this] { watch(); });
  }
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Runs one blocking WinHTTP call on `request`; false when it failed or the download
  // was ended before it began. The request handle is then the watchdog's to close.
  template <class Call>
  bool call(HINTERNET request, Call&& run) {
    {
      std::lock_guard lock(mutex_);
      if (ended_ || !receiver_.keep_going()) {
        ended_ = true;
        return false;
      }
      request_ = request;
      in_call_ = true;
    }
    const bool ok = run();
    const DWORD error = GetLastError();
    std::lock_guard lock(mutex_);
    in_call_ = false;
    SetLastError(error);
    return ok && !ended_;
  }

  // Work on the receiver, excluded from the watchdog's checks.
  template <class Work>
  auto with_receiver(Work&& work) {
    std::lock_guard lock(mutex_);
    return work(receiver_);
  }

  // Why the download ended, when cancel or a deadline ended it (checked now too: a call
  // bounded by the deadline may return before the watchdog's next look).
  std::optional<std::string> reason() {
    std::lock_guard lock(mutex_);
    if (!ended_ && !receiver_.keep_going()) ended_ = true;
    if (!ended_) return std::nullopt;
    return receiver_.failure;
  }
  // Whether the watchdog closed `request` itself (it must not be closed again).
  bool closed(HINTERNET request) const {
    std::lock_guard lock(mutex_);
    return closed_ == request;
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    while (!done_) {
      wake_.wait_for(lock, std::chrono::milliseconds(50));
      if (done_ || ended_) continue;
      if (!receiver_.keep_going()) {
        ended_ = true;
        if (in_call_ && request_) {
          WinHttpCloseHandle(request_);
          closed_ = request_;
        }
      }
    }
  }

  Receiver& receiver_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  bool ended_ = false;
  bool in_call_ = false;
  HINTERNET request_ = nullptr;
  HINTERNET closed_ = nullptr;
  std::thread thread_;
};

class Transfer {
 public:
  Transfer(const DownloadOptions& options, const DownloadRequest& request, std::string_view url)
      : options_(options) {
    receiver_.request = &request;
    receiver_.options = &options_;
    receiver_.url = std::string(url);
    receiver_.arm_deadline();
  }

  Result<DownloadResponse> run(const ParsedUrl& first) {
    if (!options_.ca_file.empty())
      return fail("a certificate authority file of its own is not supported on Windows "
                  "(the system store decides)");
    if (auto opened = open_session(); !opened) return std::unexpected(opened.error());
    Watchdog watchdog(receiver_);
    ParsedUrl hop = first;
    std::string hop_url(receiver_.url);
    for (int redirects = 0;; ++redirects) {
      auto answer = exchange(watchdog, hop, hop_url);
      if (!answer) return std::unexpected(answer.error());
      if (!answer->location) return watchdog.with_receiver([&](Receiver& r) {
          return r.finish(answer->status, std::move(answer->etag));
        });
      const std::string& location = *answer->location;
      // A redirect we may not follow is no answer: its body is not what was asked for.
      if (!may_follow(hop.secure, location))
        return fail(fmt::format("redirect to {} not followed", platform::printable(location)));
      if (redirects >= options_.max_redirects)
        return fail(fmt::format("WinHttpReceiveResponse failed: Maximum ({}) redirects followed "
                                "(os error {})",
                                options_.max_redirects, ERROR_WINHTTP_REDIRECT_FAILED));
      // The scheme of a Location is not case-sensitive; our parser's is.
      std::string next = location;
      const size_t sep = next.find("://");
      std::transform(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(sep), next.begin(),
                     [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
      auto parsed = parse_url(next);
      if (!parsed) return fail(parsed.error());
      log::trace(fmt::format("winhttp.download: redirected to {}", next));
      hop = std::move(*parsed);
      hop_url = std::move(next);
    }
  }

 private:
  struct Answer {
    long status = 0;
    std::string etag;
    std::optional<std::string> location;  // a redirect to follow or refuse
  };

  Result<DownloadResponse> fail(std::string text) const {
    return std::unexpected(fmt::format("{}: {}", receiver_.url, text));
  }

  // The session carries the user's proxy settings: automatic discovery or a configuration
  // script through WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY (the system runs them), a fixed proxy
  // with its bypass list as a named proxy, else the system's own choice.
  Result<> open_session() {
    proxy_ = UserProxy::read();
    if (!proxy_.automatic && !proxy_.fixed.empty()) {
      session_.reset(WinHttpOpen(L"Veldra", WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy_.fixed.c_str(),
                                 proxy_.bypass.empty() ? WINHTTP_NO_PROXY_BYPASS
                                                       : proxy_.bypass.c_str(),
                                 0));
    } else {
      session_.reset(WinHttpOpen(L"Veldra", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                 WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
      if (!session_ && GetLastError() == ERROR_INVALID_PARAMETER) {
        // Before Windows 8.1: discovery and scripts are run per request (exchange()).
        discover_per_request_ = proxy_.automatic;
        session_.reset(WinHttpOpen(L"Veldra", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                   WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
      }
    }
    if (!session_)
      return std::unexpected(fmt::format("{}: {}", receiver_.url,
                                         step_failure("WinHttpOpen", GetLastError())));
    const auto ms = [](std::chrono::milliseconds d) {
      return static_cast<int>(std::clamp<int64_t>(d.count(), 1, INT32_MAX));
    };
    // Name resolution has no bound of its own (the connect time covers the rest); sending
    // and each wait for data fail after the stall time.
    if (!WinHttpSetTimeouts(session_.get(), 0, ms(options_.connect_timeout),
                            ms(options_.stall_timeout), ms(options_.stall_timeout)))
      return std::unexpected(fmt::format("{}: {}", receiver_.url,
                                         step_failure("WinHttpSetTimeouts", GetLastError())));
    return {};
  }

  // The request headers beyond WinHTTP's own.
  std::wstring extra_headers() const {
    const DownloadRequest& request = *receiver_.request;
    std::wstring out;
    // Quotes and control characters cannot come from a well-formed ETag: such a
    // validator is not sent rather than split into further headers.
    if (!request.etag.empty() && sendable_validator(request.etag))
      out += L"If-None-Match: " + platform::widen(request.etag) + L"\r\n";
    if (request.accept_gzip) out += L"Accept-Encoding: gzip\r\n";
    return out;
  }

  // One request and its answer, body included.
  Result<Answer> exchange(Watchdog& watchdog, const ParsedUrl& hop, const std::string& hop_url) {
    watchdog.with_receiver([](Receiver& r) { r.reset_response(); });
    const std::string host = ipv4_dotted(hop.host).value_or(hop.host);
    if (!plain_host(host)) return step_error("WinHttpConnect", ERROR_WINHTTP_INVALID_URL);
    Handle connection(WinHttpConnect(session_.get(), platform::widen(host).c_str(), hop.port, 0));
    if (!connection) return step_error("WinHttpConnect", GetLastError());
    DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
    if (hop.secure) flags |= WINHTTP_FLAG_SECURE;
    const std::wstring target = platform::widen(request_target(hop.path));
    HINTERNET raw = WinHttpOpenRequest(connection.get(), L"GET", target.c_str(), nullptr,
                                       WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
    if (!raw) return step_error("WinHttpOpenRequest", GetLastError());
    // The watchdog may close the request itself; it is then not closed twice.
    struct RequestGuard {
      Watchdog& w;
      HINTERNET h;
      ~RequestGuard() {
        if (!w.closed(h)) WinHttpCloseHandle(h);
      }
    } guard{watchdog, raw};

    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    DWORD no_cookies = WINHTTP_DISABLE_COOKIES;
    if (!WinHttpSetOption(raw, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never) ||
        !WinHttpSetOption(raw, WINHTTP_OPTION_DISABLE_FEATURE, &no_cookies, sizeof no_cookies))
      return step_error("WinHttpSetOption", GetLastError());
    if (discover_per_request_ &&
        !apply_discovered_proxy(session_.get(), raw, proxy_, platform::widen(hop_url)) &&
        !proxy_.fixed.empty()) {
      // Nothing discovered: the fixed proxy, when the settings name one too.
      WINHTTP_PROXY_INFO info{};
      info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
      info.lpszProxy = proxy_.fixed.data();
      info.lpszProxyBypass = proxy_.bypass.empty() ? nullptr : proxy_.bypass.data();
      WinHttpSetOption(raw, WINHTTP_OPTION_PROXY, &info, sizeof info);
    }
    if (const std::wstring headers = extra_headers(); !headers.empty()) {
      if (!WinHttpAddRequestHeaders(raw, headers.c_str(), static_cast<DWORD>(-1L),
                                    WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
        return step_error("WinHttpAddRequestHeaders", GetLastError());
    }

    bound_waits(watchdog, raw);
    if (!watchdog.call(raw, [&] {
          return WinHttpSendRequest(raw, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA,
                                    0, 0, 0) != FALSE;
        }))
      return call_error(watchdog, "WinHttpSendRequest");
    bound_waits(watchdog, raw);
    if (!watchdog.call(raw, [&] { return WinHttpReceiveResponse(raw, nullptr) != FALSE; }))
      return call_error(watchdog, "WinHttpReceiveResponse");

    Answer answer;
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(raw, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
      return step_error("WinHttpQueryHeaders", GetLastError());
    answer.status = static_cast<long>(status);
    const auto declared = declared_length(raw);
    const bool gzip = receiver_.request->accept_gzip && is_gzip(raw);
    std::optional<std::string> refused =
        watchdog.with_receiver([&](Receiver& r) -> std::optional<std::string> {
          if (r.start(answer.status, declared)) return std::nullopt;
          return r.failure;
        });
    if (refused) return std::unexpected(*refused);

    if (auto body = read_body(watchdog, raw, gzip, declared); !body)
      return std::unexpected(body.error());

    if (auto tag = header(raw, WINHTTP_QUERY_ETAG)) answer.etag = platform::narrow(*tag);
    if (is_followed_redirect(answer.status)) {
      auto location = header(raw, WINHTTP_QUERY_LOCATION);
      if (location && !location->empty())
        answer.location = resolve_location(hop_url, platform::narrow(*location));
    }
    return answer;
  }

  Result<> read_body(Watchdog& watchdog, HINTERNET request, bool gzip,
                     std::optional<uint64_t> declared) {
    std::optional<GzipStream> inflater;
    if (gzip) inflater.emplace();
    std::vector<char> buffer(512 * 1024);
    uint64_t raw_bytes = 0;
    for (;;) {
      DWORD available = 0;
      bound_waits(watchdog, request);
      if (!watchdog.call(request, [&] { return WinHttpQueryDataAvailable(request, &available) != FALSE; }))
        return std::unexpected(call_error(watchdog, "WinHttpQueryDataAvailable").error());
      if (available == 0) break;
      // Never more than the buffer at once, whatever the count says.
      const DWORD wanted = std::min<DWORD>(available, static_cast<DWORD>(buffer.size()));
      DWORD read = 0;
      bound_waits(watchdog, request);
      if (!watchdog.call(request, [&] {
            return WinHttpReadData(request, buffer.data(), wanted, &read) != FALSE;
          }))
        return std::unexpected(call_error(watchdog, "WinHttpReadData").error());
      if (read == 0) break;
      read = std::min(read, wanted);
      raw_bytes += read;
      const std::string_view piece(buffer.data(), read);
      // The failure text is copied under the lock: the watchdog may write its own later.
      std::optional<std::string> refused = watchdog.with_receiver(
          [&](Receiver& r) -> std::optional<std::string> {
            if (!inflater) {
              if (r.take(piece)) return std::nullopt;
              return r.failure;
            }
            auto fed = inflater->feed(piece, [&](std::string_view plain) { return r.take(plain); });
            if (!fed) return fmt::format("{}: {}", r.url, fed.error());
            if (!*fed) return r.failure;
            return std::nullopt;
          });
      if (refused) return std::unexpected(*refused);
    }
    // WinHTTP ends a body quietly when the connection closes early; a declared length
    // that did not arrive is a failed transfer, as it is for libcurl.
    if (declared && raw_bytes < *declared)
      return std::unexpected(
          fmt::format("{}: WinHttpReadData failed: the body ended after {} of {} bytes",
                      receiver_.url, raw_bytes, *declared));
    if (inflater) {
      if (auto done = inflater->finish(); !done)
        return std::unexpected(fmt::format("{}: {}", receiver_.url, done.error()));
    }
    return {};
  }

  std::unexpected<std::string> step_error(std::string_view step, DWORD code) const {
    return std::unexpected(fmt::format("{}: {}", receiver_.url, step_failure(step, code)));
  }

  // A blocking call failed: cancel or the deadline when one ended the download, else the
  // call's own error.
  std::unexpected<std::string> call_error(Watchdog& watchdog, std::string_view step) const {
    const DWORD code = GetLastError();
    if (auto why = watchdog.reason()) return std::unexpected(*why);
    return step_error(step, code);
  }

  // Every wait of the next blocking call ends by the stall time and by the deadline, so no
  // call blocks past the deadline even where closing its handle does not end it at once
  // (Wine's WinHTTP finishes the blocked call first).
  void bound_waits(Watchdog& watchdog, HINTERNET request) const {
    const auto left = watchdog.with_receiver([](Receiver& r) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(r.deadline - Clock::now());
    });
    const auto bound = [&](std::chrono::milliseconds limit) {
      auto wait = std::min(limit, std::max(left + std::chrono::milliseconds(20),
                                           std::chrono::milliseconds(1)));
      return static_cast<DWORD>(std::clamp<int64_t>(wait.count(), 1, INT32_MAX));
    };
    DWORD stall = bound(options_.stall_timeout);
    DWORD connect = bound(options_.connect_timeout);
    for (DWORD option : {WINHTTP_OPTION_SEND_TIMEOUT, WINHTTP_OPTION_RECEIVE_TIMEOUT,
                         WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT})
      WinHttpSetOption(request, option, &stall, sizeof stall);
    WinHttpSetOption(request, WINHTTP_OPTION_CONNECT_TIMEOUT, &connect, sizeof connect);
  }

  DownloadOptions options_;
  Receiver receiver_;
  Handle session_;
  UserProxy proxy_;
  bool discover_per_request_ = false;
};

}  // namespace

Result<DownloadResponse> system_download(std::string_view url, const ParsedUrl& parsed,
                                         const DownloadOptions& options,
                                         const DownloadRequest& request) {
  Transfer transfer(options, request, url);
  return transfer.run(parsed);
}

}  // namespace veldra::sources::transfer
