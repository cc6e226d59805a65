#pragma once
// Builds small .opk (ZIP) packages for the installer tests.
#include <filesystem>
#include <string>
#include <vector>

namespace veldra::test_support {

struct OpkEntry {
  std::string name;  // stored exactly as given
  std::string data;
  bool stored = false;   // stored instead of deflated
  bool symlink = false;  // marked as a symbolic link (Unix attributes); data is the link text
};

// Writes the archive; fails the test on a write failure.
void write_opk(const std::filesystem::path& out, const std::vector<OpkEntry>& entries);

// A minimal package metadata text.
std::string meta_json(const std::string& eid, const std::string& version);

// Every regular file under `dir` with its content, keyed by the relative path.
std::vector<std::pair<std::string, std::string>> tree_of(const std::filesystem::path& dir);

}  // namespace veldra::test_support
