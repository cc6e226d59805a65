#include "platform/console.h"

#include <io.h>
#include <stdio.h>

namespace veldra::platform {

// Through the C runtime's descriptor 2, as stdio would write it.
void write_standard_error(std::string_view bytes) {
  while (!bytes.empty()) {
    const unsigned chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<unsigned>(bytes.size());
    const int n = ::_write(2, bytes.data(), chunk);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

bool standard_input_is_terminal() { return ::_isatty(0) != 0; }

bool standard_error_is_terminal() { return ::_isatty(2) != 0; }

}  // namespace veldra::platform
