#pragma once
// File helpers shared by every module that writes files whole.
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include "platform/file.h"
#include "platform/result.h"

namespace veldra::platform {

// The system's text for an errno value, e.g. "No such file or directory (os error 2)".
std::string system_error_text(int err);

// Reads a whole file. The error is the system error text only; callers add their prefix.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

// Replaces `target` with `content` atomically: the text goes to a temporary file in the
// same directory, is flushed, then renamed over the target. A symbolic link is followed
// to its target. An existing file the process may not write is refused (EACCES) as an
// in-place write would be. On failure the previous file is intact and the temporary file
// removed. The error is the system error text only.
[[nodiscard]] Result<> write_file_atomic(const std::filesystem::path& target,
                                                                std::string_view content);

// Test seam for write failures (tests run as root, where permissions stop nothing).
// While installed, every write of a file whose final path the predicate accepts fails with
// the errno it returns (0 lets the write proceed). Covers write_file_atomic and TempFile.
using WriteFault = std::function<int(const std::filesystem::path&)>;
class WriteFaultInjection {
 public:
  explicit WriteFaultInjection(WriteFault fault);
  ~WriteFaultInjection();
  WriteFaultInjection(const WriteFaultInjection&) = delete;
  WriteFaultInjection& operator=(const WriteFaultInjection&) = delete;
};
// The injected errno for writing `path`, or 0.
int injected_write_fault(const std::filesystem::path& path);

// Deletes `path` unless some open of it holds File's shared lock (a running instance's log
// does). A symbolic link is removed itself, never followed.
void remove_unless_in_use(const std::filesystem::path& path);

// Renames `from` onto `to`, replacing a file there. Windows keeps the replaced file's
// security and attributes, as a rename on Linux keeps whatever links point at the name.
[[nodiscard]] Result<> replace_file(const std::filesystem::path& from,
                                    const std::filesystem::path& to);

// The process's file mode creation mask (read without changing it) as the permission bits
// it takes away; none on Windows, where a new file takes its folder's ACL instead.
std::filesystem::perms current_umask();

// A temporary file with a random name in `dir`, removed on destruction unless persisted.
// It is created with mode 0666 less the umask, as any new file of the program.
class TempFile {
 public:
  // The name is `prefix`, 6 random characters, then `suffix`.
  [[nodiscard]] static Result<TempFile> create(const std::filesystem::path& dir,
                                                                   std::string_view prefix = ".tmp-",
                                                                   std::string_view suffix = "");
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::filesystem::path& path() const { return path_; }
  // Appends bytes; the error is the system error text.
  [[nodiscard]] Result<> write(std::string_view bytes);
  // Flushes and renames onto `target`; afterwards the object owns nothing.
  [[nodiscard]] Result<> persist(const std::filesystem::path& target);

 private:
  friend Result<> write_file_atomic(const std::filesystem::path& target,
                                                            std::string_view content);
  TempFile(File file, std::filesystem::path path)
      : file_(std::move(file)), path_(std::move(path)) {}
  void discard();
  File file_;
  std::filesystem::path path_;
  std::filesystem::path fault_target_;
};

}  // namespace veldra::platform
