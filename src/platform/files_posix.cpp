#include "platform/files.h"
#include "platform/result.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

namespace veldra::platform {
namespace fs = std::filesystem;
namespace {

bool write_all(int fd, std::string_view bytes, int& err) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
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

}  // namespace

std::string system_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

Result<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_error_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(system_error_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<> write_file_atomic(const fs::path& target, std::string_view content) {
  const fs::path real = resolve_target(target);
  // An existing file we may not write is refused, as opening it for writing would be.
  if (::access(real.c_str(), F_OK) == 0 && ::access(real.c_str(), W_OK) != 0)
    return std::unexpected(system_error_text(errno));
  fs::path dir = real.parent_path();
  if (dir.empty()) dir = ".";
  auto tmp = TempFile::create(dir, "." + real.filename().string() + ".tmp-");
  if (!tmp) return std::unexpected(tmp.error());
  tmp->fault_target_ = real;
  if (auto w = tmp->write(content); !w) return w;
  // Keep the permission bits of the file being replaced.
  struct stat st;
  if (::stat(real.c_str(), &st) == 0) ::chmod(tmp->path().c_str(), st.st_mode & 07777);
  return tmp->persist(real);
}

mode_t current_umask() {
  // /proc/self/status shows the mask without changing it; umask(2) can only read it by
  // setting it, which would race with other threads creating files.
  if (auto status = read_file("/proc/self/status")) {
    const size_t at = status->find("\nUmask:");
    if (at != std::string::npos) {
      const char* p = status->c_str() + at + 7;
      while (*p == ' ' || *p == '\t') ++p;
      char* end = nullptr;
      const unsigned long mask = std::strtoul(p, &end, 8);
      if (end != p) return static_cast<mode_t>(mask & 0777);
    }
  }
  static std::mutex fallback;
  std::lock_guard lock(fallback);
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

Result<TempFile> TempFile::create(const fs::path& dir, std::string_view prefix,
                                                     std::string_view suffix) {
  std::string templ = (dir / (std::string(prefix) + "XXXXXX" + std::string(suffix))).string();
  int fd = ::mkostemps(templ.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_error_text(errno));
  // mkstemp makes the file private (0600); a file the program creates gets the mode any
  // new file gets, 0666 less the umask, whoever may read it afterwards.
  ::fchmod(fd, 0666 & ~current_umask());
  return TempFile(fd, fs::path(templ));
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
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!path_.empty()) ::unlink(path_.c_str());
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
  if (::fsync(fd_) != 0) return std::unexpected(system_error_text(errno));
  if (::close(fd_) != 0) {
    fd_ = -1;
    return std::unexpected(system_error_text(errno));
  }
  fd_ = -1;
  if (::rename(path_.c_str(), target.c_str()) != 0) return std::unexpected(system_error_text(errno));
  path_.clear();
  return {};
}

Result<int> open_for_reading(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_error_text(errno));
  return fd;
}

Result<uint64_t> regular_file_size(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(system_error_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected("not a regular file");
  return static_cast<uint64_t>(st.st_size);
}

Result<> read_at(int fd, void* buffer, size_t size, uint64_t offset) {
  auto* p = static_cast<char*>(buffer);
  while (size > 0) {
    ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error_text(errno));
    }
    if (n == 0) return std::unexpected("unexpected end of file");
    p += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

// A shared flock: remove_unless_in_use() takes an exclusive one before deleting.
int open_for_append_in_use(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) ::flock(fd, LOCK_SH | LOCK_NB);
  return fd;
}

void remove_unless_in_use(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // Unreadable or a symbolic link: nobody can be holding it through us; plain delete.
    ::unlink(path.c_str());
    return;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(path.c_str());
  ::close(fd);
}

bool write_all_fd(int fd, std::string_view bytes) {
  int err = 0;
  return write_all(fd, bytes, err);
}

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace veldra::platform
