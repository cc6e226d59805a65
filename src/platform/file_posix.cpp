/*
 * Carries out File on Linux descriptors. open turns the flags into one descriptor, the methods
 * that use it answer EBADF when nothing is owned, and close gives it up. A call that a signal
 * interrupts (EINTR) is repeated in open, read, read_at, write_all and try_lock, so callers don't
 * see those interruptions.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/files.h"

namespace veldra::platform {
namespace {

std::unexpected<std::string> os_error(int err) { return std::unexpected(system_error_text(err)); }

}  // namespace

Result<File> File::open(const std::filesystem::path& path, OpenFlags flags) {
  int mode = O_RDONLY;
  // Read-only is what remains when neither is set: append alone gives O_WRONLY, read with write
  // gives O_RDWR.
  if (has_flag(flags, OpenFlags::write) || has_flag(flags, OpenFlags::append))
    mode = has_flag(flags, OpenFlags::read) ? O_RDWR : O_WRONLY;
  int os_flags = mode | O_CLOEXEC;
  if (has_flag(flags, OpenFlags::append)) os_flags |= O_APPEND;
  if (has_flag(flags, OpenFlags::create)) os_flags |= O_CREAT;
  // O_EXCL also refuses a symbolic link at the name, dangling or not.
  if (has_flag(flags, OpenFlags::create_new)) os_flags |= O_CREAT | O_EXCL;
  if (has_flag(flags, OpenFlags::truncate)) os_flags |= O_TRUNC;
  if (has_flag(flags, OpenFlags::no_follow)) os_flags |= O_NOFOLLOW;
  // Matters only when this open makes the file, and the umask still takes bits away: 0666 under
  // 022 becomes 0644.
  const mode_t perms = has_flag(flags, OpenFlags::owner_only) ? 0600 : 0666;
  int fd;
  do {
    fd = ::open(path.c_str(), os_flags, perms);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno);
  return File(fd);
}

Result<size_t> File::read(void* buffer, size_t size) {
  if (!is_open()) return os_error(EBADF);
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), buffer, size);
    // A short count is passed on as it is, so a caller that wants the whole file loops until 0, as
    // read_file does.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return os_error(errno);
  }
}

Result<> File::read_at(void* buffer, size_t size, uint64_t offset) const {
  if (!is_open()) return os_error(EBADF);
  auto* p = static_cast<char*>(buffer);
  while (size > 0) {
    // pread may deliver less than asked: of 100 bytes at offset 50, if 60 arrive, the next turn
    // asks for 40 at offset 110.
    const ssize_t n = ::pread(static_cast<int>(handle_), p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    // At the end of the file size would stop shrinking, and without this exit the loop would never
    // finish.
    if (n == 0) return std::unexpected("unexpected end of file");
    p += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

Result<> File::write_all(std::string_view bytes) {
  if (!is_open()) return os_error(EBADF);
  while (!bytes.empty()) {
    const ssize_t n = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    // A partial write drops only what went out and the rest follows; after an error, the pieces
    // already written stay in the file.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<uint64_t> File::size() const {
  if (!is_open()) return os_error(EBADF);
  struct stat st;
  if (::fstat(static_cast<int>(handle_), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected("not a regular file");
  return static_cast<uint64_t>(st.st_size);
}

// flock: whole-file and advisory, held by this open of the file (another open in the same
// process is another holder), gone with the descriptor.
Result<bool> File::try_lock(bool exclusive) {
  if (!is_open()) return os_error(EBADF);
  for (;;) {
    // LOCK_NB turns a conflict into EWOULDBLOCK at once, which is an answer (false) and not an
    // error.
    if (::flock(static_cast<int>(handle_), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0)
      return true;
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return os_error(errno);
  }
}

Result<> File::sync() {
  if (!is_open()) return os_error(EBADF);
  if (::fsync(static_cast<int>(handle_)) != 0) return os_error(errno);
  return {};
}

Result<> File::close() {
  if (!is_open()) return {};
  // handle_ is cleared before the system call, so a later close or the destructor can't close the
  // same number again after another open has been given it.
  const int fd = static_cast<int>(std::exchange(handle_, kNoHandle));
  // The descriptor is gone whatever close answers (Linux never retries it after EINTR).
  if (::close(fd) != 0 && errno != EINTR) return os_error(errno);
  return {};
}

}  // namespace veldra::platform
