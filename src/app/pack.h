#pragma once
// `veldra-cli pack`: turns an extension folder into an `.opk` package after checking it the
// way this program will read it once installed: the manifest through the registry's own
// reader, the page entry, and every native library that applies to this platform.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace veldra::app {

struct PackResult {
  std::string eid;
  std::string version;
  size_t files = 0;            // file entries written
  uint64_t bytes = 0;          // their size before compression
  uint64_t archive_bytes = 0;  // size of the written package
  // Things that do not stop packing but that the author should know, one line each.
  std::vector<std::string> warnings;
};

// Checks `dir` and writes the package to `out` (deflate, `meta.json` first, then every
// other file in path order). `out` is replaced only when the whole archive was written;
// an `out` inside `dir` is never packed into itself. Errors are one line of text.
[[nodiscard]] std::expected<PackResult, std::string> pack_extension(
    const std::filesystem::path& dir, const std::filesystem::path& out);

}  // namespace veldra::app
