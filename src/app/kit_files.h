#pragma once
// The author's kit as it is built into veldra-cli: every file `veldra-cli new` writes,
// by its path in the source tree (kit/..., the shared-library plugin, the C header).
#include <string_view>
#include <vector>

namespace veldra::app {

struct KitFile {
  std::string_view path;
  std::string_view content;
};

const std::vector<KitFile>& kit_files();

}  // namespace veldra::app
