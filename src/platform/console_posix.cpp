/*
 * Writes to descriptor 2 in a loop and asks isatty about terminals.
 */
#include "platform/console.h"

#include <unistd.h>

#include <cerrno>

namespace veldra::platform {

void write_standard_error(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    // Interrupted before any byte went out: retry the same bytes.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // A short write leaves a tail.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

bool standard_input_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

bool standard_error_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace veldra::platform
