/*
 * Finds the running executable's folder through the Windows API unless an override is set, and
 * converts path text between UTF-8 and UTF-16.
 */
#include "platform/paths.h"

#include <windows.h>

#include <climits>
#include <optional>

#include "platform/win32.h"

namespace veldra::platform {

std::optional<std::filesystem::path> program_root_override();

std::filesystem::path program_root() {
  if (auto o = program_root_override()) return *o;
  // The buffer grows until the whole name fits (long paths exceed MAX_PATH).
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    if (n == 0) return ".";
    // A name that does not fit is cut and the count equals the buffer size, so only a smaller
    // count means a whole name.
    if (n < name.size()) {
      name.resize(n);
      break;
    }
    // Doubling from 260 reaches 33280, which is tried once before giving up.
    if (name.size() >= 32768) return ".";
    name.resize(name.size() * 2);
  }
  std::filesystem::path exe(name);
  if (!exe.has_parent_path() || exe.parent_path().empty()) return ".";
  return exe.parent_path();
}

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(widen(text)); }

std::string path_to_utf8(const std::filesystem::path& p) { return narrow(p.native()); }

}  // namespace veldra::platform
