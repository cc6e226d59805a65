#pragma once
// Re-checks installed extension trees against the signed statement they were installed
// with (`_quarn/signature.json` inside the tree).
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>
#include "platform/result.h"

namespace veldra::install {

struct VerifyReport {
  std::string eid;
  bool is_signed = false;
  std::string fingerprint;            // the statement's key, "" when unsigned
  std::string problem;                // the signature itself is unusable or not the pinned key
  std::vector<std::string> changed;   // normalised paths, sorted
  std::vector<std::string> missing;
  std::vector<std::string> extra;
  bool ok() const { return problem.empty() && changed.empty() && missing.empty() && extra.empty(); }
};

// Hashes every file of `<data root>/extensions/<eid>` and compares with its statement. An
// unsigned extension reports is_signed false and nothing else. Errors: the eid is not a
// valid name or not installed.
[[nodiscard]] Result<VerifyReport> verify_installed(
    const std::filesystem::path& data_root, std::string_view eid);

// The eids of installed extensions (directories holding meta.json, install leftovers
// excluded), sorted.
std::vector<std::string> installed_eids(const std::filesystem::path& data_root);

// The fingerprint of the key an installed extension was signed with ("" when unsigned or
// unreadable): what the Installed tab shows.
std::string installed_publisher(const std::filesystem::path& extension_dir);

}  // namespace veldra::install
