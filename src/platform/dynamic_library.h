#pragma once
// Native libraries loaded at run time. A library, once loaded, stays loaded until the
// process ends: extensions' code may still be on some thread's stack or registered as a
// callback, so nothing is ever unloaded.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include "platform/result.h"

namespace veldra::platform {

// The system call that loads a library, as refusals name it.
#ifdef _WIN32
inline constexpr std::string_view kLibraryLoader = "LoadLibraryW";
#else
inline constexpr std::string_view kLibraryLoader = "dlopen";
#endif

// An opaque handle of a loaded library.
struct LibraryHandle {
  void* native = nullptr;
};

// Loads the library at `path`, resolving all its symbols now and keeping them private to
// it. The error is the loader's own text (possibly several lines, not necessarily UTF-8);
// on Windows the system's message followed by " (os error <code>)". On Windows the
// library's own folder is searched for the libraries it needs, the current directory and
// PATH are not.
[[nodiscard]] Result<LibraryHandle> load_library(
    const std::filesystem::path& path);

// The address of the exported symbol `name`, or null.
void* library_symbol(LibraryHandle library, const char* name);

// The load address of the program or library image that contains `address`; null when no
// loaded image does. Safe in a signal handler's neighbourhood: no allocation.
const void* image_base(const void* address) noexcept;

}  // namespace veldra::platform
