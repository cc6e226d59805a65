#pragma once
// Helpers for the Windows code of the platform layer (included by *_win32.cpp files only):
// UTF-8 <-> UTF-16 for the system calls, which take wide strings, and system error codes.
#include <string>
#include <string_view>

namespace veldra::platform {

// Invalid UTF-8 becomes U+FFFD.
std::wstring widen(std::string_view text);
// A lone surrogate becomes U+FFFD.
std::string narrow(std::wstring_view text);

// The errno value closest to a Win32 error code (GetLastError()), EIO when none is, so
// that callers see the same error kinds on both systems.
int errno_from_win32(unsigned long code);
// system_error_text() of the errno for GetLastError().
std::string last_error_text();

}  // namespace veldra::platform
