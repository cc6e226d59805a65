/*
 * Writes the given entries in order into a new zip file and throws with the failing step and its
 * error text, so a broken setup cannot pass unnoticed.
 */
#pragma once
// Builds small .opk archives for tests (no binary fixtures in the tree).
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "zip/zip.h"

namespace veldra::test_support {

struct ZipEntry {
  std::string name;
  std::string content;
  // Set per entry, so one archive can mix both kinds.
  bool deflate = true;
};

inline void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  auto zip = zip::Writer::create(path);
  if (!zip) throw std::runtime_error("create zip: " + zip.error());
  for (const auto& e : entries) {
    zip::Writer::Options options;
    options.deflate = e.deflate;
    if (auto ok = zip->add_file(e.name, e.content, options); !ok)
      throw std::runtime_error("add " + e.name + ": " + ok.error());
  }
  // A zip's directory stands at its end, so readers need the finished file.
  if (auto ok = zip->finish(); !ok) throw std::runtime_error("finish zip: " + ok.error());
}

}  // namespace veldra::test_support
