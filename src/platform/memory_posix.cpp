/*
 * Advises the kernel on only the whole 2 MiB blocks inside a buffer, so memory sharing its first
 * or last block is left alone.
 */
#include "platform/memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace veldra::platform {

void prefer_huge_pages(void* data, size_t size) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (size < 2 * kHuge) return;
  const auto start = reinterpret_cast<uintptr_t>(data);
  // The start rounds up and the end down: 5 MiB from address 1 MiB gives 2 to 6 MiB.
  const uintptr_t begin = (start + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (start + size) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace veldra::platform
