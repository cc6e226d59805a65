#pragma once
// A fresh temporary data root for one test: the data root points at it while alive.
#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/paths.h"

namespace veldra::test_support {

// Creates a new directory `<prefix><10 random characters>` in the system's temporary
// directory and answers its path.
std::filesystem::path make_temp_directory(std::string_view prefix);

class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to `rel` under the root, creating parent directories.
  void write(const std::filesystem::path& rel, std::string_view content) const;
  std::string read(const std::filesystem::path& rel) const;

 private:
  std::filesystem::path path_;
  std::unique_ptr<platform::DataRootOverride> override_;
};

}  // namespace veldra::test_support
