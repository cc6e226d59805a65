/*
 * Checks how the metadata text is pulled out of a package: which entry counts as the metadata, how
 * each kind of failure is worded, and that damaged content is caught. Each test writes an archive
 * or junk file under a temporary root, reads it back through read_opk_meta_bytes and compares the
 * bytes or the exact error.
 */
#include "install/opk_meta.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/printable.h"
#include "support/temp_root.h"
#include "zip_writer.h"

namespace veldra::install {
namespace {
namespace fs = std::filesystem;
using veldra::test_support::TempRoot;
using veldra::test_support::write_zip;

class OpkMetaBytes : public ::testing::Test {
 protected:
  fs::path package(const std::string& name) const { return root_.path() / name; }
  std::string shown(const std::string& name) const { return platform::display(package(name)); }
  TempRoot root_;
};

TEST_F(OpkMetaBytes, ReadsTopLevelMetaStoredOrDeflated) {
  const std::string meta = R"({"eid":"e","version":"1"})";
  for (bool deflate : {true, false}) {
    // The nested ui/meta.json comes first, so a reader that matched on the last path component
    // would return the wrong text.
    write_zip(package("p.opk"), {{"ui/", "", false},
                                 {"ui/meta.json", "not this one", deflate},
                                 {"meta.json", meta, deflate}});
    auto bytes = read_opk_meta_bytes(package("p.opk"));
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, meta);
  }
}

TEST_F(OpkMetaBytes, ErrorsInOrder) {
  auto missing = read_opk_meta_bytes(package("none.opk"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "open " + shown("none.opk") + ": " + platform::system_error_text(ENOENT));

  root_.write("junk.opk", "this is not an archive at all, just text long enough to look");
  auto junk = read_opk_meta_bytes(package("junk.opk"));
  ASSERT_FALSE(junk);
  // rfind with position 0 is a prefix test; the rest of the message is left open.
  EXPECT_EQ(junk.error().rfind("read zip " + shown("junk.opk") + ": ", 0), 0u) << junk.error();

  // Two near misses, one nested and one in capitals: neither may pass for meta.json.
  write_zip(package("sub.opk"), {{"sub/meta.json", "{}"}, {"META.JSON", "{}"}});
  auto sub = read_opk_meta_bytes(package("sub.opk"));
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error(), shown("sub.opk") + ": missing top-level meta.json");
}

TEST_F(OpkMetaBytes, CorruptedEntryFailsTheChecksum) {
  const std::string meta = R"({"eid":"checksum-victim","version":"1"})";
  // Stored without compression, so the text can be found and altered in the raw archive.
  write_zip(package("crc.opk"), {{"meta.json", meta, false}});
  std::string bytes = platform::read_file(package("crc.opk")).value();
  size_t at = bytes.find("checksum-victim");
  ASSERT_NE(at, std::string::npos);
  // One letter changes case; the length and archive structure stay valid, leaving only the
  // checksum to disagree.
  bytes[at] = 'C';
  ASSERT_TRUE(platform::write_file_atomic(package("crc.opk"), bytes));
  auto r = read_opk_meta_bytes(package("crc.opk"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "read meta.json from " + shown("crc.opk") + ": entry \"meta.json\": CRC mismatch");
}

}  // namespace
}  // namespace veldra::install
