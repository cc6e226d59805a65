#include <windows.h>

#include <fmt/format.h>

#include "platform/dynamic_library.h"
#include "platform/result.h"
#include "platform/win32.h"

namespace veldra::platform {
namespace {

// The system's message for `code`, without the line break it ends with.
std::string system_message(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text;
  if (n != 0 && buffer != nullptr) text.assign(buffer, n);
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
    text.pop_back();
  if (text.empty()) return "unknown error";
  return narrow(text);
}

}  // namespace

Result<LibraryHandle> load_library(const std::filesystem::path& path) {
  // The search flags below take a full path only.
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(path, ec);
  const std::filesystem::path& target = ec ? path : full;
  // The libraries it needs come from its own folder, the program's and the system's, never
  // from the current directory or PATH. A library that needs one from elsewhere fails.
  HMODULE module = ::LoadLibraryExW(
      target.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (module == nullptr) {
    const DWORD code = ::GetLastError();
    return std::unexpected(fmt::format("{} (os error {})", system_message(code), code));
  }
  return LibraryHandle{reinterpret_cast<void*>(module)};
}

void* library_symbol(LibraryHandle library, const char* name) {
  if (library.native == nullptr) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library.native), name));
}

const void* image_base(const void* address) noexcept {
  HMODULE module = nullptr;
  if (address == nullptr ||
      !::GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCWSTR>(address), &module))
    return nullptr;
  return reinterpret_cast<const void*>(module);
}

}  // namespace veldra::platform
