/*
 * Moves hand the handle over and leave the source owning nothing, so one object closes it; both
 * lock calls end in the system's try_lock.
 */
#include "platform/file.h"

#include <utility>

namespace veldra::platform {

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)close();
    handle_ = std::exchange(other.handle_, kNoHandle);
  }
  return *this;
}

File::~File() { (void)close(); }

Result<bool> File::try_lock_shared() { return try_lock(false); }

Result<bool> File::try_lock_exclusive() { return try_lock(true); }

}  // namespace veldra::platform
