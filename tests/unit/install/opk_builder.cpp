#include "opk_builder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>

#include "platform/files.h"

namespace veldra::testing {
namespace fs = std::filesystem;

void write_opk(const fs::path& out, const std::vector<OpkEntry>& entries) {
  int err = 0;
  zip_t* za = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr) << "zip_open " << err;
  for (const auto& e : entries) {
    zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    ASSERT_NE(src, nullptr);
    zip_int64_t idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_RAW);
    ASSERT_GE(idx, 0) << zip_strerror(za) << " for " << e.name;
    const auto i = static_cast<zip_uint64_t>(idx);
    ASSERT_EQ(zip_set_file_compression(za, i, e.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0), 0);
    if (e.symlink) {
      ASSERT_EQ(zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX,
                                                 static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16),
                0);
    }
  }
  ASSERT_EQ(zip_close(za), 0) << zip_strerror(za);
}

std::string meta_json(const std::string& eid, const std::string& version) {
  return R"({"eid": ")" + eid + R"(", "version": ")" + version + R"("})";
}

std::vector<std::pair<std::string, std::string>> tree_of(const fs::path& dir) {
  std::vector<std::pair<std::string, std::string>> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file())
      out.emplace_back(fs::relative(it->path(), dir).string(),
                       platform::read_file(it->path()).value_or("<unreadable>"));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace veldra::testing
