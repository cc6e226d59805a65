// The command hub's reading of a handler's reply envelope (`cmd_dispatch`, from page script
// through `cmd_reply` or from a native handler) on arbitrary text.
#include <cstdint>
#include <string_view>

#include "common/envelope_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  veldra::fuzz::check_envelope(std::string_view(reinterpret_cast<const char*>(data), size), "cmd");
  return 0;
}
