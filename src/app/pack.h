#pragma once
// `veldra-cli pack`: turns an extension folder into an `.opk` package after checking it the
// way this program will read it once installed: the manifest through the registry's own
// reader, the page entry, and every native library that applies to this platform.
#include <cstdint>
#include <expected>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include "platform/result.h"

namespace veldra::app {

struct PackResult {
  std::string eid;
  std::string version;
  size_t files = 0;            // file entries written
  uint64_t bytes = 0;          // their size before compression
  uint64_t archive_bytes = 0;  // size of the written package
  std::string fingerprint;     // the signing key's, "" when not signed
  // Things that do not stop packing but that the author should know, one line each, with
  // their rule id and hint.
  std::vector<std::string> warnings;
};

struct PackOptions {
  // A P-256 private key file (PEM): the package is signed with it.
  std::optional<std::filesystem::path> key_file;
  // The signed sequence number; installs refuse a lower one than installed.
  uint64_t seq = static_cast<uint64_t>(std::time(nullptr));
  // Load each native library in a short-lived child process to read the ABI it reports
  // (false: --no-load, the check is skipped with a warning).
  bool load_libraries = true;
};

// Checks `dir` and writes the package to `out` (deflate, `meta.json` first, then every
// other file in path order, then `_quarn/signature.json` when signing). `out` is replaced
// only when the whole archive was written; an `out` inside `dir` is never packed into
// itself. Every problem carries a rule id and a hint; errors are returned together, one
// line each ("pack: <message> [<rule>] hint: <advice>"), warnings are in the result.
[[nodiscard]] Result<PackResult> pack_extension(
    const std::filesystem::path& dir, const std::filesystem::path& out,
    const PackOptions& options = {});

}  // namespace veldra::app
