/*
 * The open itself is the test, and its errno, taken before any other call, is the answer.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_access.h"

namespace veldra::platform {

int probe_readable(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

}  // namespace veldra::platform
