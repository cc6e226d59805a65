#include "platform/memory.h"

namespace veldra::platform {

// Large pages need SeLockMemoryPrivilege and a VirtualAlloc of their own; an ordinary
// heap buffer cannot be moved onto them afterwards, so there is nothing to ask.
void prefer_huge_pages(void*, size_t) {}

}  // namespace veldra::platform
