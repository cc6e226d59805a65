#pragma once
// Where the program keeps its files, and the host's platform constants.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/utf8.h"  // is_valid_utf8, to_valid_utf8: most users of paths.h check text too

namespace veldra::platform {

#ifdef _WIN32
inline constexpr std::string_view kPlatformName = "windows";
inline constexpr std::string_view kNativeDir = "windows-x86_64";
inline constexpr std::string_view kLibSuffix = ".dll";
#else
// Platform name matched against manifests' `platforms` / `platform` lists.
inline constexpr std::string_view kPlatformName = "linux";
// Directory under an extension's `native/` that holds this host's libraries.
inline constexpr std::string_view kNativeDir = "linux-x86_64";
// Suffix appended to a capability's `lib` base name.
inline constexpr std::string_view kLibSuffix = ".so";
#endif

// Directory of the running executable (Linux: /proc/self/exe; Windows:
// GetModuleFileNameW), "." when unknown.
std::filesystem::path program_root();

// A path from UTF-8 text and a path as UTF-8 text. On Linux the bytes pass unchanged; on
// Windows, where a path is UTF-16 and std::filesystem::path(std::string) would read the
// text in the ANSI code page, they are converted (a lone surrogate becomes U+FFFD).
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& p);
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
