#pragma once
// The outcome of an operation that fails with a message: the value, or the text that
// says what went wrong (ready for a log line, a page's error or the command line).
// Types whose errors carry more than a message (json::Error, RegistryError) keep their
// own std::expected.
#include <expected>
#include <string>

namespace veldra {

template <class T = void>
using Result = std::expected<T, std::string>;

}  // namespace veldra
