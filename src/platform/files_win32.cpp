#include "platform/files.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <random>
#include <utility>

#include "platform/paths.h"
#include "platform/win32.h"
#include "platform/result.h"

namespace veldra::platform {
namespace fs = std::filesystem;
namespace {

bool write_all(int fd, std::string_view bytes, int& err) {
  while (!bytes.empty()) {
    const unsigned chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<unsigned>(bytes.size());
    const int n = ::_write(fd, bytes.data(), chunk);
    if (n < 0) {
      err = errno;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Follows symbolic links so that a link keeps pointing at the replaced file.
fs::path resolve_target(const fs::path& target) {
  std::error_code ec;
  fs::path p = target;
  for (int hops = 0; hops < 40 && fs::is_symlink(p, ec); ++hops) {
    fs::path next = fs::read_symlink(p, ec);
    if (ec) break;
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return p;
}

std::string random_name_part() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 6; ++i) out += kAlphabet[rd() % (sizeof kAlphabet - 1)];
  return out;
}

}  // namespace

std::string system_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

Result<std::string> read_file(const fs::path& path) {
  // Others may read, write, rename or delete the file meanwhile, as on Linux: an atomic
  // replace by another process must not fail because this one is reading.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error_text());
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      std::string err = last_error_text();
      ::CloseHandle(h);
      return std::unexpected(std::move(err));
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  ::CloseHandle(h);
  return out;
}

Result<> write_file_atomic(const fs::path& target, std::string_view content) {
  const fs::path real = resolve_target(target);
  // A read-only file is refused, as opening it for writing would be.
  const DWORD attributes = ::GetFileAttributesW(real.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
    return std::unexpected(system_error_text(EACCES));
  fs::path dir = real.parent_path();
  if (dir.empty()) dir = ".";
  auto tmp = TempFile::create(dir, "." + path_to_utf8(real.filename()) + ".tmp-");
  if (!tmp) return std::unexpected(tmp.error());
  tmp->fault_target_ = real;
  if (auto w = tmp->write(content); !w) return w;
  return tmp->persist(real);
}

// Windows has no creation mask: a new file takes its permissions from the folder's ACL.
mode_t current_umask() { return 0; }

Result<TempFile> TempFile::create(const fs::path& dir, std::string_view prefix,
                                                     std::string_view suffix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = dir / path_from_utf8(std::string(prefix) + random_name_part() + std::string(suffix));
    int fd = -1;
    const errno_t rc = ::_wsopen_s(&fd, candidate.c_str(),
                                   _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                                   _SH_DENYNO, _S_IREAD | _S_IWRITE);
    if (rc == 0) return TempFile(fd, std::move(candidate));
    if (rc != EEXIST) return std::unexpected(system_error_text(rc));
  }
  return std::unexpected(system_error_text(EEXIST));
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::exchange(other.path_, {})),
      fault_target_(std::exchange(other.fault_target_, {})) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    discard();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::exchange(other.path_, {});
    fault_target_ = std::exchange(other.fault_target_, {});
  }
  return *this;
}

TempFile::~TempFile() { discard(); }

void TempFile::discard() {
  if (fd_ >= 0) ::_close(fd_);
  fd_ = -1;
  if (!path_.empty()) ::DeleteFileW(path_.c_str());
  path_.clear();
}

Result<> TempFile::write(std::string_view bytes) {
  if (fd_ < 0) return std::unexpected(system_error_text(EBADF));
  if (int err = injected_write_fault(fault_target_.empty() ? path_ : fault_target_))
    return std::unexpected(system_error_text(err));
  int err = 0;
  if (!write_all(fd_, bytes, err)) return std::unexpected(system_error_text(err));
  return {};
}

Result<> TempFile::persist(const fs::path& target) {
  if (fd_ < 0) return std::unexpected(system_error_text(EBADF));
  if (int err = injected_write_fault(target)) return std::unexpected(system_error_text(err));
  if (::_commit(fd_) != 0) return std::unexpected(system_error_text(errno));
  if (::_close(fd_) != 0) {
    fd_ = -1;
    return std::unexpected(system_error_text(errno));
  }
  fd_ = -1;
  // ReplaceFileW keeps the replaced file's security and attributes, as rename(2) keeps a
  // link's target; a target that does not exist yet is a plain move.
  if (::GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES) {
    if (::ReplaceFileW(target.c_str(), path_.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                       nullptr, nullptr)) {
      path_.clear();
      return {};
    }
  }
  if (!::MoveFileExW(path_.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return std::unexpected(last_error_text());
  path_.clear();
  return {};
}

Result<int> open_for_reading(const fs::path& path) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error_text());
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    return std::unexpected(system_error_text(EMFILE));
  }
  return fd;
}

Result<uint64_t> regular_file_size(int fd) {
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(system_error_text(EBADF));
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) return std::unexpected(last_error_text());
  if (::GetFileType(h) != FILE_TYPE_DISK || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return std::unexpected("not a regular file");
  return (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

Result<> read_at(int fd, void* buffer, size_t size, uint64_t offset) {
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(system_error_text(EBADF));
  auto* p = static_cast<char*>(buffer);
  while (size > 0) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const DWORD want = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD n = 0;
    if (!::ReadFile(h, p, want, &n, &at)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) return std::unexpected("unexpected end of file");
      return std::unexpected(last_error_text());
    }
    if (n == 0) return std::unexpected("unexpected end of file");
    p += n;
    size -= n;
    offset += n;
  }
  return {};
}

// Opened without FILE_SHARE_DELETE: while it is open nobody can delete the file.
int open_for_append_in_use(const fs::path& path) {
  HANDLE h = ::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_BINARY);
  if (fd < 0) ::CloseHandle(h);
  return fd;
}

// DeleteFileW fails with a sharing violation while the file is open without delete
// sharing, and removes a symbolic link itself.
void remove_unless_in_use(const fs::path& path) { ::DeleteFileW(path.c_str()); }

bool write_all_fd(int fd, std::string_view bytes) {
  int err = 0;
  return write_all(fd, bytes, err);
}

void close_fd(int fd) {
  if (fd >= 0) ::_close(fd);
}

}  // namespace veldra::platform
