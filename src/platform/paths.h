#pragma once
// Where the program keeps its files, and the host's platform constants.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/utf8.h"  // is_valid_utf8, to_valid_utf8: most users of paths.h check text too

namespace veldra::platform {

// Platform name matched against manifests' `platforms` / `platform` lists.
inline constexpr std::string_view kPlatformName = "linux";
// Directory under an extension's `native/` that holds this host's libraries.
inline constexpr std::string_view kNativeDir = "linux-x86_64";
// Suffix appended to a capability's `lib` base name.
inline constexpr std::string_view kLibSuffix = ".so";

// Directory of the running executable (from /proc/self/exe), "." when unknown.
std::filesystem::path program_root();
// Same rule as program_root(): everything the program writes lives beside it.
// Computed afresh on every call; tests may redirect it with DataRootOverride.
std::filesystem::path data_root();

// A path as text for messages and answers: invalid UTF-8 becomes U+FFFD.
std::string display(const std::filesystem::path& p);

// Test seam: while alive, program_root() and data_root() answer `root`.
class DataRootOverride {
 public:
  explicit DataRootOverride(std::filesystem::path root);
  ~DataRootOverride();
  DataRootOverride(const DataRootOverride&) = delete;
  DataRootOverride& operator=(const DataRootOverride&) = delete;

 private:
  std::filesystem::path previous_;
};

}  // namespace veldra::platform
