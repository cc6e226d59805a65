#include "platform/file.h"

#include <windows.h>

#include <cerrno>
#include <utility>

#include "platform/files.h"
#include "platform/win32.h"

namespace veldra::platform {
namespace {

// ReadFile and WriteFile take 32-bit sizes: larger requests go in pieces.
constexpr size_t kMaxChunk = size_t{1} << 30;

std::unexpected<std::string> os_error(int err) { return std::unexpected(system_error_text(err)); }
std::unexpected<std::string> last_error() { return std::unexpected(last_error_text()); }

HANDLE native(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// The lock is a byte range far past any data the program writes, so that it governs who
// holds the file without blocking anybody's reads or writes of its bytes (a Windows lock
// on a range denies writes to it, even to its holder).
constexpr DWORD kLockOffsetLow = 0xFFFFFFFE;
constexpr DWORD kLockOffsetHigh = 0x3FFFFFFF;

}  // namespace

Result<File> File::open(const std::filesystem::path& path, OpenFlags flags) {
  DWORD access = GENERIC_READ;
  if (has_flag(flags, OpenFlags::write)) access |= GENERIC_WRITE;
  // Append rights without FILE_WRITE_DATA: every write goes to the end. Read rights stay,
  // since a lock needs a handle with read or write access.
  if (has_flag(flags, OpenFlags::append)) access |= FILE_APPEND_DATA | SYNCHRONIZE;
  if (!has_flag(flags, OpenFlags::read) && has_flag(flags, OpenFlags::write))
    access &= ~static_cast<DWORD>(GENERIC_READ);
  DWORD disposition = OPEN_EXISTING;
  if (has_flag(flags, OpenFlags::create_new))
    disposition = CREATE_NEW;
  else if (has_flag(flags, OpenFlags::create))
    disposition = has_flag(flags, OpenFlags::truncate) ? CREATE_ALWAYS : OPEN_ALWAYS;
  else if (has_flag(flags, OpenFlags::truncate))
    disposition = TRUNCATE_EXISTING;
  DWORD attributes = FILE_ATTRIBUTE_NORMAL;
  if (has_flag(flags, OpenFlags::no_follow)) attributes |= FILE_FLAG_OPEN_REPARSE_POINT;
  // Others may read, write, rename or delete the file meanwhile, as on Linux: an atomic
  // replace by another process must not fail because this one holds the file. A file open
  // for appending (a log) is the exception: nobody deletes or renames it while it is open.
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  if (!has_flag(flags, OpenFlags::append)) share |= FILE_SHARE_DELETE;
  HANDLE h = ::CreateFileW(path.c_str(), access, share, nullptr, disposition, attributes, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  File file(reinterpret_cast<std::intptr_t>(h));
  if (has_flag(flags, OpenFlags::no_follow)) {
    // Opened as itself rather than followed: a link (any reparse point) is refused.
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(h, &info)) return last_error();
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return os_error(ELOOP);
  }
  return file;
}

Result<size_t> File::read(void* buffer, size_t size) {
  if (!is_open()) return os_error(EBADF);
  DWORD n = 0;
  const DWORD want = static_cast<DWORD>(size > kMaxChunk ? kMaxChunk : size);
  if (!::ReadFile(native(handle_), buffer, want, &n, nullptr)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return size_t{0};
    return last_error();
  }
  return static_cast<size_t>(n);
}

Result<> File::read_at(void* buffer, size_t size, uint64_t offset) const {
  if (!is_open()) return os_error(EBADF);
  auto* p = static_cast<char*>(buffer);
  while (size > 0) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const DWORD want = static_cast<DWORD>(size > kMaxChunk ? kMaxChunk : size);
    DWORD n = 0;
    if (!::ReadFile(native(handle_), p, want, &n, &at)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) return std::unexpected("unexpected end of file");
      return last_error();
    }
    if (n == 0) return std::unexpected("unexpected end of file");
    p += n;
    size -= n;
    offset += n;
  }
  return {};
}

Result<> File::write_all(std::string_view bytes) {
  if (!is_open()) return os_error(EBADF);
  while (!bytes.empty()) {
    const DWORD want = static_cast<DWORD>(bytes.size() > kMaxChunk ? kMaxChunk : bytes.size());
    DWORD n = 0;
    if (!::WriteFile(native(handle_), bytes.data(), want, &n, nullptr)) return last_error();
    if (n == 0) return os_error(EIO);
    bytes.remove_prefix(n);
  }
  return {};
}

Result<uint64_t> File::size() const {
  if (!is_open()) return os_error(EBADF);
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(native(handle_), &info)) return last_error();
  if (::GetFileType(native(handle_)) != FILE_TYPE_DISK ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return std::unexpected("not a regular file");
  return (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

Result<bool> File::try_lock(bool exclusive) {
  if (!is_open()) return os_error(EBADF);
  OVERLAPPED at{};
  at.Offset = kLockOffsetLow;
  at.OffsetHigh = kLockOffsetHigh;
  const DWORD how = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  if (::LockFileEx(native(handle_), how, 0, 1, 0, &at)) return true;
  const DWORD code = ::GetLastError();
  if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return false;
  return os_error(errno_from_win32(code));
}

Result<> File::sync() {
  if (!is_open()) return os_error(EBADF);
  if (!::FlushFileBuffers(native(handle_))) return last_error();
  return {};
}

Result<> File::close() {
  if (!is_open()) return {};
  if (!::CloseHandle(native(std::exchange(handle_, kNoHandle)))) return last_error();
  return {};
}

}  // namespace veldra::platform
