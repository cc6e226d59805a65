#include "support/temp_root.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace veldra::test_support {

TempRoot::TempRoot() {
  std::string templ = (std::filesystem::temp_directory_path() / "veldra-test-XXXXXX").string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
  override_ = std::make_unique<platform::DataRootOverride>(path_);
}

TempRoot::~TempRoot() {
  override_.reset();
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempRoot::write(const std::filesystem::path& rel, std::string_view content) const {
  auto p = path_ / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string TempRoot::read(const std::filesystem::path& rel) const {
  std::ifstream in(path_ / rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace veldra::test_support
