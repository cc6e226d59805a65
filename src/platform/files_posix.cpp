#include "platform/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace veldra::platform {
namespace fs = std::filesystem;

Result<> refuse_unwritable(const fs::path& real) {
  if (::access(real.c_str(), F_OK) == 0 && ::access(real.c_str(), W_OK) != 0)
    return std::unexpected(system_error_text(errno));
  return {};
}

Result<> replace_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(system_error_text(errno));
  return {};
}

fs::perms current_umask() {
  // /proc/self/status shows the mask without changing it; umask(2) can only read it by
  // setting it, which would race with other threads creating files.
  if (auto status = read_file("/proc/self/status")) {
    const size_t at = status->find("\nUmask:");
    if (at != std::string::npos) {
      const char* p = status->c_str() + at + 7;
      while (*p == ' ' || *p == '\t') ++p;
      char* end = nullptr;
      const unsigned long mask = std::strtoul(p, &end, 8);
      if (end != p) return static_cast<fs::perms>(mask & 0777);
    }
  }
  static std::mutex fallback;
  std::lock_guard lock(fallback);
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return static_cast<fs::perms>(mask & 0777);
}

}  // namespace veldra::platform
