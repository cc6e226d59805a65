#pragma once
// An open file, closed when the object goes. Every module above the platform that reads,
// writes or locks a file through a handle does so through this class.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/result.h"

namespace veldra::platform {

// How File::open opens a file; combine with |. Exactly one of read, write and append says
// what the handle is for (read may be added to write).
enum class OpenFlags : unsigned {
  read = 1u << 0,
  // Writes go where the position is (the start, after open).
  write = 1u << 1,
  // Every write goes to the end, whoever else appends meanwhile. On Windows nobody may
  // delete or rename the file while it is open so (as a log needs).
  append = 1u << 2,
  // A missing file is made (mode 0666 less the umask on Linux, or see owner_only).
  create = 1u << 3,
  // The file is made, and any name already there, a symbolic link included, is an error
  // (EEXIST): never over an existing file.
  create_new = 1u << 4,
  // An existing file is emptied.
  truncate = 1u << 5,
  // A symbolic link as the last name is an error (ELOOP), never followed.
  no_follow = 1u << 6,
  // A file made by this open is readable and writable by its owner alone (Linux: 0600;
  // Windows: new files take the folder's ACL, which is the user's own under the profile).
  owner_only = 1u << 7,
};

constexpr OpenFlags operator|(OpenFlags a, OpenFlags b) {
  return static_cast<OpenFlags>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool has_flag(OpenFlags set, OpenFlags flag) {
  return (static_cast<unsigned>(set) & static_cast<unsigned>(flag)) != 0;
}

// Errors are the system error text (system_error_text), e.g. "No such file or directory
// (os error 2)"; callers add what they were doing and the path.
class File {
 public:
  [[nodiscard]] static Result<File> open(const std::filesystem::path& path, OpenFlags flags);

  File() = default;  // owns nothing
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const { return handle_ != kNoHandle; }

  // Reads up to `size` bytes at the position and moves past them; 0 at the end of the file.
  [[nodiscard]] Result<size_t> read(void* buffer, size_t size);
  // Reads exactly `size` bytes at `offset`; "unexpected end of file" when the file is
  // shorter. Linux leaves the position alone, Windows moves it: a file read by offset is
  // read by offset only.
  [[nodiscard]] Result<> read_at(void* buffer, size_t size, uint64_t offset) const;
  // Writes all of `bytes` (at the end for an append handle).
  [[nodiscard]] Result<> write_all(std::string_view bytes);
  // The size of an open regular file; "not a regular file" for anything else.
  [[nodiscard]] Result<uint64_t> size() const;

  // The file's advisory lock, taken without waiting: true when taken, false when another
  // open of the file (in this process or another) holds a lock that excludes it. Several
  // shared holders may coexist; an exclusive one excludes all others. Released on close.
  // Reads and writes of the file's bytes are never blocked by it.
  [[nodiscard]] Result<bool> try_lock_shared();
  [[nodiscard]] Result<bool> try_lock_exclusive();

  // Flushes what was written to the disk.
  [[nodiscard]] Result<> sync();
  // Closes now, reporting what the system says (the destructor cannot); afterwards the
  // object owns nothing. Closing a File that owns nothing succeeds.
  [[nodiscard]] Result<> close();

 private:
  // A descriptor on Linux, a HANDLE on Windows, held as an integer so that this header
  // includes neither system's headers.
  static constexpr std::intptr_t kNoHandle = -1;
  explicit File(std::intptr_t handle) : handle_(handle) {}
  [[nodiscard]] Result<bool> try_lock(bool exclusive);
  std::intptr_t handle_ = kNoHandle;
};

}  // namespace veldra::platform
