// The HTTP client's URL parser on arbitrary text: it never crashes, and what it accepts is
// consistent with the text it was given.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/http_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view url(reinterpret_cast<const char*>(data), size);
  auto parsed = veldra::sources::parse_url(url);
  if (!parsed) {
    if (parsed.error().empty()) std::abort();
    return 0;
  }
  const auto& u = *parsed;
  std::string_view scheme = u.secure ? "https://" : "http://";
  if (!url.starts_with(scheme)) std::abort();
  if (u.host.empty() || u.host.find('/') != std::string::npos ||
      u.host.find(':') != std::string::npos)
    std::abort();
  if (u.path.empty() || u.path.front() != '/') std::abort();
  // Host and path are taken from the text unchanged.
  if (url.substr(scheme.size(), u.host.size()) != u.host) std::abort();
  if (url.find('/', scheme.size()) == std::string_view::npos) {
    if (u.path != "/") std::abort();
  } else if (!url.ends_with(u.path)) {
    std::abort();
  }
  return 0;
}
