// A native capability's reply bytes as `capability_invoke` reads them: first the UTF-8 check,
// then the envelope. The UTF-8 check agrees with the platform's own validator, the place it
// names lies in the reply and everything before it is valid; a valid reply's envelope obeys
// the envelope rules.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "caphost/caphost.h"
#include "common/envelope_check.h"
#include "platform/paths.h"

namespace {

// The index a message "... from index <i>" names.
size_t index_in(const std::string& message) {
  const std::string marker = "from index ";
  const size_t at = message.rfind(marker);
  if (at == std::string::npos) std::abort();
  const std::string digits = message.substr(at + marker.size());
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) std::abort();
  return std::stoul(digits);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view reply(reinterpret_cast<const char*>(data), size);
  const auto why = veldra::caphost::utf8_error(reply);
  if (why.has_value() == veldra::platform::is_valid_utf8(reply)) std::abort();
  if (why) {
    const size_t i = index_in(*why);
    if (i >= reply.size()) std::abort();
    if (!veldra::platform::is_valid_utf8(reply.substr(0, i))) std::abort();
    if (static_cast<unsigned char>(reply[i]) < 0x80) std::abort();  // a sequence starts there
    const bool cut = why->starts_with("incomplete utf-8 byte sequence from index ");
    const bool bad = why->starts_with("invalid utf-8 sequence of ");
    if (cut == bad) std::abort();
    // Cut short only at the very end: the rest is one unfinished sequence (at most 3 bytes).
    if (cut && reply.size() - i > 3) std::abort();
    return 0;
  }
  veldra::fuzz::check_envelope(reply, "capability");
  return 0;
}
