/*
 * Gives each test a directory of its own and makes it the data root for as long as the TempRoot
 * lives. The constructor creates the directory before the override takes its path, and the
 * destructor undoes the two in reverse. Files are written and read as raw bytes, relative to that
 * directory.
 */
#include "support/temp_root.h"

#include <gtest/gtest.h>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace veldra::test_support {

std::filesystem::path make_temp_directory(std::string_view prefix) {
  // A new directory with a random name (create_directory reports whether it made it, so
  // a name another test took is never shared); the same code on every system.
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::mt19937_64 gen((static_cast<uint64_t>(rd()) << 32) ^ rd());
  // The bounds are inclusive and sizeof counts the closing NUL: 37 - 2 = 35 is the index of the
  // last of the 36 characters.
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(prefix);
    for (int i = 0; i < 10; ++i) name += kAlphabet[pick(gen)];
    std::error_code ec;
    if (std::filesystem::create_directory(base / name, ec)) return base / name;
  }
  throw std::runtime_error("no fresh temporary directory");
}

TempRoot::TempRoot() : path_(make_temp_directory("veldra-test-")) {
  override_ = std::make_unique<platform::DataRootOverride>(path_);
}

TempRoot::~TempRoot() {
  // The data root must stop pointing at the directory before it is deleted.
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
