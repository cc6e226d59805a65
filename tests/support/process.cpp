/*
 * Reads a whole file as raw bytes by streaming its buffer into a string.
 */
#include "support/process.h"

#include <fstream>
#include <sstream>

namespace veldra::test_support {

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace veldra::test_support
