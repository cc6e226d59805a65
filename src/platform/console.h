#pragma once
// The process's standard streams at the level below stdio: unbuffered writes that keep a
// line whole, and whether a person is at the other end.
#include <string_view>

namespace veldra::platform {

// Writes all of `bytes` to standard error at once, bypassing stdio's buffer; errors are
// dropped (there is nowhere left to report them).
void write_standard_error(std::string_view bytes);

// Whether standard input / standard error is a terminal (a console on Windows).
bool standard_input_is_terminal();
bool standard_error_is_terminal();

}  // namespace veldra::platform
