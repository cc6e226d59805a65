#pragma once
// Hints to the system about how the process uses its memory.
#include <cstddef>

namespace veldra::platform {

// Asks the system to back the 2 MiB-aligned inside of a large buffer with huge pages.
// Filling tens of MiB of fresh memory otherwise takes one page fault per 4 KiB, which on
// loopback costs more than the transfer itself. A hint only: it changes no content and
// may be ignored (Windows grants large pages only to processes holding the privilege to
// lock memory, so nothing is asked there).
void prefer_huge_pages(void* data, size_t size);

}  // namespace veldra::platform
