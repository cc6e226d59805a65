#include "platform/files.h"

#include <windows.h>

#include <cerrno>

#include "platform/win32.h"

namespace veldra::platform {
namespace fs = std::filesystem;

// A read-only file is refused, as opening it for writing would be.
Result<> refuse_unwritable(const fs::path& real) {
  const DWORD attributes = ::GetFileAttributesW(real.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
    return std::unexpected(system_error_text(EACCES));
  return {};
}

// ReplaceFileW keeps the replaced file's security and attributes; a target that does not
// exist yet is a plain move.
Result<> replace_file(const fs::path& from, const fs::path& to) {
  if (::GetFileAttributesW(to.c_str()) != INVALID_FILE_ATTRIBUTES &&
      ::ReplaceFileW(to.c_str(), from.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                     nullptr))
    return {};
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return std::unexpected(last_error_text());
  return {};
}

// Windows has no creation mask: a new file takes its permissions from the folder's ACL.
fs::perms current_umask() { return fs::perms::none; }

}  // namespace veldra::platform
