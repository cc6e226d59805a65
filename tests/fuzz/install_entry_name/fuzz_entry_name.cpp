// Archive entry names: whatever the bytes, an accepted name stays inside the destination
// (no root, no drive prefix, no ".." component) and a refused one carries the message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "install/installer.h"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  auto rel = veldra::install::entry_relative_path(name);
  if (!rel) {
    // Unsafe paths, and names that are not UTF-8 (they cannot be normalised for comparison).
    require(rel.error().starts_with("unsafe zip entry path rejected: \"") ||
            rel.error().starts_with("zip entry name is not UTF-8: \""));
    return 0;
  }
  const std::string& path = *rel;
  require(path.find('\\') == std::string::npos);
  if (path.empty()) return 0;
  require(path.front() != '/' && path.back() != '/');
  require(!(path.size() >= 2 && path[1] == ':' &&
            ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))));
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view part(path.data() + start, end - start);
    require(!part.empty() && part != "." && part != "..");
    start = end + 1;
  }
  // Accepting is stable: the relative path reads back as itself.
  auto again = veldra::install::entry_relative_path(path);
  require(again && *again == path);
  return 0;
}
