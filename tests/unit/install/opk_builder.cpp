/*
 * Builds the package archives that the tests install and reads directory trees back as sorted
 * lists of path and content. Entries go into the archive in the order given and with their names
 * untouched, so a test can make duplicate or oddly spelt names on purpose.
 */
#include "opk_builder.h"

#include <gtest/gtest.h>
#include <algorithm>

#include "platform/files.h"
#include "platform/paths.h"
#include "zip/zip.h"

namespace veldra::test_support {
namespace fs = std::filesystem;

// An ASSERT here leaves only this function: the test is marked failed, but the caller carries on.
void write_opk(const fs::path& out, const std::vector<OpkEntry>& entries) {
  auto zip = zip::Writer::create(out);
  ASSERT_TRUE(zip) << zip.error();
  for (const auto& e : entries) {
    zip::Writer::Options options;
    options.deflate = !e.stored;
    // The Unix file type of a symbolic link (S_IFLNK, which Windows headers lack).
    if (e.symlink) options.unix_mode = 0120000 | 0777;
    auto added = zip->add_file(e.name, e.data, options);
    ASSERT_TRUE(added) << added.error() << " for " << e.name;
  }
  auto done = zip->finish();
  ASSERT_TRUE(done) << done.error();
}

// The values are pasted in without JSON escaping, so they must hold no quotes or backslashes.
std::string meta_json(const std::string& eid, const std::string& version) {
  return R"({"eid": ")" + eid + R"(", "version": ")" + version + R"("})";
}

std::vector<std::pair<std::string, std::string>> tree_of(const fs::path& dir) {
  std::vector<std::pair<std::string, std::string>> out;
  std::error_code ec;
  // An iteration error ends the walk, so a missing directory gives an empty list.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    // Keys spelt with "/" on every system.
    std::string key = platform::path_to_utf8(fs::relative(it->path(), dir));
    if constexpr (fs::path::preferred_separator != '/') std::replace(key.begin(), key.end(), '\\', '/');
    out.emplace_back(std::move(key), platform::read_file(it->path()).value_or("<unreadable>"));
  }
  // Directory order is unspecified; sorting lets two trees be compared with ==.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace veldra::test_support
