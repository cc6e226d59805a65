// The archive reader and writer: round trips, and every hostile archive refused when it is
// opened or read. Hostile archives are built byte by byte here, so each one shows exactly
// the fault it carries.
#include "zip/zip.h"

#include <gmock/gmock.h>
#include <zlib.h>

#include <fstream>

#include "support/temp_root.h"
#include "platform/result.h"

namespace veldra::zip {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Low byte first, as ZIP stores its numbers. Bits above the sixteenth are dropped, so 0x12345 is
// written as 45 23.
void put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
// Low byte first again: 0x04034b50 comes out as 50 4B 03 04, the PK mark of a local header.
void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Negative window bits give bare deflate data without the zlib header and checksum, which is the
// form ZIP method 8 stores; size and CRC stand in the ZIP records instead.
std::string deflate_raw(std::string_view data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(::deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// An archive assembled record by record, sizes and offsets as the test says rather than
// as they are.
struct RawZip {
  // Local headers with their data. bytes() writes this first, so a position in here is also an
  // offset in the finished file.
  std::string body;
  // Central records in the order they were added, written straight after body.
  std::string central;
  // Counts central records, not local headers, so the two can be made to disagree.
  uint32_t count = 0;

  // What a central record will claim. local() has written its header by the time a test gets this,
  // so changing a field makes only the central directory lie.
  struct Record {
    std::string name;
    uint16_t method = 0;
    uint32_t crc = 0;
    uint32_t compressed = 0;
    uint32_t size = 0;
    uint32_t offset = 0;
  };

  // A local header and its data; answers the record that describes it truthfully.
  Record local(const std::string& name, std::string_view content, bool deflate = false) {
    // The offset is the length of body before anything is appended, so it points at the first byte
    // of this header. The compressed size stays 0 until the data has been packed.
    Record r{name, static_cast<uint16_t>(deflate ? 8 : 0), crc32_of(content), 0,
             static_cast<uint32_t>(content.size()), static_cast<uint32_t>(body.size())};
    const std::string data = deflate ? deflate_raw(content) : std::string(content);
    r.compressed = static_cast<uint32_t>(data.size());
    // The fixed part is 30 bytes: 4 for the signature and 26 for the fields up to the extra
    // length. The name and the data follow directly, and the test with a quoted header counts on
    // that layout.
    put32(body, 0x04034b50);
    put16(body, 20);
    put16(body, 0);
    put16(body, r.method);
    put32(body, 0);  // time, date
    put32(body, r.crc);
    put32(body, r.compressed);
    put32(body, r.size);
    put16(body, static_cast<uint16_t>(name.size()));
    put16(body, 0);
    body += name;
    body += data;
    return r;
  }

  // Writes the record as given and checks nothing against body, so one local header can be listed
  // twice or under another name.
  void add_central(const Record& r) {
    put32(central, 0x02014b50);
    put16(central, 20);
    put16(central, 20);
    put16(central, 0);
    put16(central, r.method);
    put32(central, 0);
    put32(central, r.crc);
    put32(central, r.compressed);
    put32(central, r.size);
    put16(central, static_cast<uint16_t>(r.name.size()));
    // Extra length, comment length, disk number, and internal and external attributes are zero, so
    // a folder in these archives shows only by the slash that ends its name.
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0);
    put32(central, r.offset);
    central += r.name;
    count += 1;
  }

  void entry(const std::string& name, std::string_view content, bool deflate = false) {
    add_central(local(name, content, deflate));
  }

  // The argument changes only the entry count in the end record; the default 0xFFFFFFFF stands for
  // the true count. Nothing is stored, so one archive can be written out with several counts.
  std::string bytes(uint32_t declared = 0xFFFFFFFF) const {
    const uint32_t n = declared == 0xFFFFFFFF ? count : declared;
    std::string out = body + central;
    // The end record is 22 bytes because its comment is empty. The two counts therefore begin 14
    // and 12 bytes before the end of the file, where the Zip64 test overwrites them.
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, n);
    put16(out, n);
    put32(out, static_cast<uint32_t>(central.size()));
    put32(out, static_cast<uint32_t>(body.size()));
    put16(out, 0);
    return out;
  }
};

class ZipTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so tests do not share this object or the
  // archives under its path.
  test_support::TempRoot root;
  fs::path file(const std::string& bytes, const std::string& name = "t.zip") {
    const fs::path p = root.path() / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out. Opening also truncates, so a loop of cases can reuse one
    // name.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // Opens and reads every entry; the first error, or "" when all went through.
  std::string open_and_read(const fs::path& p, const Limits& limits = {}) {
    // Some faults show when the archive is opened and others only when an entry is read. Going
    // through both lets a test name the message without fixing the stage it comes from.
    auto r = Reader::open(p, limits);
    if (!r) return r.error();
    for (const auto& e : r->entries()) {
      // The receiver discards the data and always reports success, so an error here comes from the
      // reader.
      auto ok = r->read(e, [](std::string_view) -> Result<> { return {}; });
      if (!ok) return ok.error();
    }
    return "";
  }
};

TEST_F(ZipTest, WriterOutputReadsBackStoredDeflatedAndFolders) {
  const fs::path p = root.path() / "w.zip";
  std::string big(300000, 'x');
  // Each seventh byte becomes a letter seven places further on, a then h then o, so the content
  // still compresses well but is not one single run.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  {
    // The block ends the writer's life before the archive is opened for reading.
    auto w = Writer::create(p);
    ASSERT_TRUE(w) << w.error();
    ASSERT_TRUE(w->add_file("meta.json", R"({"eid":"x"})"));
    ASSERT_TRUE(w->add_file("dir/big.bin", big));
    ASSERT_TRUE(w->add_file("dir/raw.txt", "stored text", {.deflate = false}));
    ASSERT_TRUE(w->add_file("empty.txt", ""));
    ASSERT_TRUE(w->add_dir("folder"));
    ASSERT_TRUE(w->finish());
  }
  auto r = Reader::open(p);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->entries().size(), 5u);
  // Entry 1 was added without options and came out deflated, so compression is the default and
  // entry 2 had to turn it off.
  EXPECT_EQ(r->entries()[1].method, 8);
  EXPECT_EQ(r->entries()[2].method, 0);
  EXPECT_TRUE(r->entries()[4].is_dir);
  EXPECT_EQ(r->entries()[4].path, "folder");
  // On failure value_or gives a question mark, so an error shows as a mismatch instead of an
  // access to a missing value.
  EXPECT_EQ(r->read_all(*r->find("dir/big.bin"), 1 << 20).value_or("?"), big);
  EXPECT_EQ(r->read_all(*r->find("dir/raw.txt"), 100).value_or("?"), "stored text");
  EXPECT_EQ(r->read_all(*r->find("empty.txt"), 100).value_or("?"), "");
  // The second argument caps the bytes returned: this entry holds 300000, so a cap of 1000 is an
  // error and not a shortened result.
  EXPECT_THAT(r->read_all(*r->find("dir/big.bin"), 1000).error(), HasSubstr("larger than 1000"));
  // Lookup is exact about case, although an archive with two names that differ only in case is
  // refused.
  EXPECT_EQ(r->find("DIR/big.bin"), nullptr);
}

TEST_F(ZipTest, FailedWriteLeavesThePreviousFile) {
  const fs::path p = root.path() / "keep.zip";
  std::ofstream(p) << "previous";
  {
    auto w = Writer::create(p);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->add_file("a", "b"));
    // Destroyed without finish().
  }
  std::ifstream in(p);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "previous");
  // A single directory entry means the abandoned writer left no temporary file beside the old one.
  EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 1);
}

// Two names collide when they agree after case is ignored, backslashes become slashes, empty and
// single-dot segments are dropped and accents are composed. The last pair is different: there lib
// would have to be a file and also the folder that holds x.so.
TEST_F(ZipTest, NamesThatCollideAreRefused) {
  const std::string nfc = "caf\xC3\xA9.txt";   // é composed
  const std::string nfd = "cafe\xCC\x81.txt";  // e + combining acute
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"meta.json", "meta.json"},       {"meta.json", "./meta.json"},
      {"meta.json", "META.JSON"},       {"a/b.txt", "a\\b.txt"},
      {"Dir/File.txt", "dir/file.TXT"}, {nfc, nfd},
      {"a//b", "a/./b"},                {"x/", "X/"},
      {"lib", "LIB/x.so"},              // a file and a folder of one name
  };
  for (const auto& [first, second] : pairs) {
    RawZip z;
    // A name ending in a slash is a folder, so it gets no content that could cause a different
    // refusal.
    z.entry(first, first.ends_with("/") ? "" : "one");
    z.entry(second, second.ends_with("/") ? "" : "two");
    auto r = Reader::open(file(z.bytes()));
    ASSERT_FALSE(r) << first << " / " << second;
    EXPECT_THAT(r.error(), ::testing::AnyOf(HasSubstr("name the same file"),
                                          HasSubstr("a file and a folder at once")))
        << first << " / " << second;
  }
  // Different names pass, composed or not.
  RawZip ok;
  ok.entry("a/b.txt", "1");
  ok.entry("a/c.txt", "2");
  ok.entry(nfd, "3");
  auto r = Reader::open(file(ok.bytes()));
  ASSERT_TRUE(r) << r.error();
  // The name went in with a separate accent and comes out composed, so the path of an entry can
  // differ from the bytes in the archive.
  EXPECT_EQ(r->entries()[2].path, nfc);
}

TEST_F(ZipTest, UnsafeNamesAreRefused) {
  // Control characters, dots or blanks at the end of a segment, parent steps, absolute and drive
  // paths, and broken UTF-8. The name with a NUL needs its length of 5, since a C string would
  // stop after nul.
  const std::vector<std::string> names = {
      "a\nb.txt",      "tab\there",   std::string("nul\0x", 5), "del\x7F",  "c1\xC2\x85x",
      "trailing.",     "dir./x",      "blank ",                 "dir /x",   "../up",
      "/abs",          "C:/x",        "bad\xFF\xFEutf8",
  };
  for (const auto& name : names) {
    RawZip z;
    z.entry(name, "x");
    const std::string error = open_and_read(file(z.bytes()));
    // An accepted archive gives an empty string, which matches neither message, so acceptance
    // fails the test too.
    EXPECT_THAT(error, ::testing::AnyOf(HasSubstr("unsafe zip entry path rejected"),
                                      HasSubstr("not UTF-8")))
        << ::testing::PrintToString(name);
  }
}

TEST_F(ZipTest, SharedLocalRecordBombIsRefused) {
  // 20 central records, one local record: a 1 KiB entry read 20 times over.
  RawZip z;
  // The header is written once and listed twenty times, so body stays small while the declared
  // total grows to 20 KiB.
  RawZip::Record r = z.local("payload", std::string(1024, 'p'), true);
  for (int i = 0; i < 20; ++i) {
    RawZip::Record copy = r;
    copy.name = "payload";  // the local header's name, so each record alone looks right
    z.add_central(copy);
  }
  EXPECT_THAT(open_and_read(file(z.bytes())), HasSubstr("name the same file"));

  // Records with distinct names pointing at one local header fail on the name check, and
  // when the name matches, on the overlap.
  RawZip y;
  RawZip::Record a = y.local("a", "data-a");
  y.add_central(a);
  RawZip::Record b = a;
  b.name = "b";
  y.add_central(b);
  // The second record says b, but the header at its offset says a.
  EXPECT_THAT(open_and_read(file(y.bytes())), HasSubstr("local header differs"));
}

TEST_F(ZipTest, LocalHeaderQuotedInsideAnotherEntryIsRefused) {
  // Entry "outer" (stored) carries a complete local header and data for "inner"; the
  // central record of "inner" points into outer's data.
  RawZip inner_source;
  inner_source.local("inner", "hidden payload");
  const std::string quoted = inner_source.body;
  RawZip z;
  RawZip::Record outer = z.local("outer", "prefix-" + quoted);
  z.add_central(outer);
  // The quoted header starts 30 bytes of fixed header, 5 of the name outer and 7 of prefix- after
  // outer.offset, which is position 42 here. Name, CRC and the length of 14 all match the quoted
  // data, so the record is right in itself and only its place inside another entry gives it away.
  RawZip::Record inner{"inner", 0, crc32_of("hidden payload"), 14, 14,
                       outer.offset + 30 + 5 + 7};
  z.add_central(inner);
  EXPECT_THAT(open_and_read(file(z.bytes())), HasSubstr("overlap"));
}

TEST_F(ZipTest, EntryReachingIntoTheCentralDirectoryIsRefused) {
  RawZip z;
  RawZip::Record r = z.local("a", "abc");
  // The data starts at 30 + 1 = 31 and body ends at 34. Forty bytes from 31 reach 71, inside the
  // central record that begins at 34. Both sizes change together, so they still agree as stored
  // data requires.
  r.compressed = r.size = 40;  // past its data into the central directory
  z.add_central(r);
  EXPECT_THAT(open_and_read(file(z.bytes())), HasSubstr("reaches into the central directory"));
}

TEST_F(ZipTest, LyingSizesAndBadDataAreRefusedWhileReading) {
  const std::string content(5000, 'z');
  struct Case {
    const char* what;
    std::function<void(RawZip::Record&)> lie;
    const char* error;
  };
  // The local header stays truthful in these cases, so the messages show that reading goes by the
  // central record: 5000 real bytes are too many for a declared 100 and too few for 6000.
  const std::vector<Case> cases = {
      {"declared smaller", [](RawZip::Record& r) { r.size = 100; }, "larger than its declared size"},
      {"declared larger", [](RawZip::Record& r) { r.size = 6000; }, "shorter than its declared size"},
      {"wrong crc", [](RawZip::Record& r) { r.crc ^= 1; }, "CRC mismatch"},
      {"truncated data", [](RawZip::Record& r) { r.compressed -= 5; }, "compressed data"},
  };
  for (const auto& c : cases) {
    RawZip z;
    // The entry is deflated because its real length then appears only while inflating.
    RawZip::Record r = z.local("f", content, true);
    c.lie(r);
    z.add_central(r);
    EXPECT_THAT(open_and_read(file(z.bytes())), HasSubstr(c.error)) << c.what;
  }
}

TEST_F(ZipTest, EachLimitAllowsItsValueAndRefusesOneMore) {
  Limits limits;
  limits.max_entries = 3;
  limits.max_total_bytes = 3000;
  limits.max_ratio = 10;
  // In the one-entry archives below, 1000 equal bytes pack far tighter than ten to one and still
  // pass, because the ratio counts only above this floor. At 1001 bytes it applies.
  limits.ratio_floor = 1000;

  // Each file has its own name and letter, so a refusal comes from the limit under test and not
  // from a name collision.
  auto archive = [](int entries, size_t each, bool deflate) {
    RawZip z;
    for (int i = 0; i < entries; ++i)
      z.entry("f" + std::to_string(i), std::string(each, static_cast<char>('a' + i)), deflate);
    return z;
  };
  // Entries: 3 pass, 4 refused (the end record's count and the records seen).
  EXPECT_EQ(open_and_read(file(archive(3, 10, false).bytes()), limits), "");
  EXPECT_THAT(open_and_read(file(archive(4, 10, false).bytes()), limits),
              HasSubstr("more than 3 entries"));
  RawZip understated = archive(4, 10, false);
  // The end record claims 2 entries while the central directory holds 4, so a check of the claimed
  // count alone would let this through.
  EXPECT_THAT(open_and_read(file(understated.bytes(2)), limits), HasSubstr("more than 3 entries"));
  // Bytes: 3000 pass, 3001 refused.
  EXPECT_EQ(open_and_read(file(archive(3, 1000, false).bytes()), limits), "");
  // Two entries of 1000 and one of 1001 make 3001. They are stored, so the ratio limit stays out
  // of it.
  RawZip over = archive(2, 1000, false);
  over.entry("last", std::string(1001, 'q'));
  EXPECT_THAT(open_and_read(file(over.bytes()), limits), HasSubstr("more than 3000 bytes"));
  // Ratio: a highly compressible entry up to the floor passes, one byte more is refused.
  EXPECT_EQ(open_and_read(file(archive(1, 1000, true).bytes()), limits), "");
  EXPECT_THAT(open_and_read(file(archive(1, 1001, true).bytes()), limits),
              HasSubstr("expands more than 10 times"));
}

TEST_F(ZipTest, BytesActuallyWrittenCountAgainstTheBudget) {
  // Each entry understates its size so the declared total fits; reading must still stop.
  Limits limits;
  limits.max_total_bytes = 1500;
  RawZip z;
  for (int i = 0; i < 3; ++i) {
    RawZip::Record r = z.local("f" + std::to_string(i), std::string(1000, 'x'), true);
    z.add_central(r);
  }
  // Declared 3000 > 1500: refused at open.
  EXPECT_THAT(open_and_read(file(z.bytes()), limits), HasSubstr("more than 1500 bytes"));
  // With a budget that the declared sizes fit, reading counts the real bytes.
  auto r = Reader::open(file(z.bytes(), "b.zip"), Limits{.max_total_bytes = 3000});
  ASSERT_TRUE(r) << r.error();
  // The cap of 5000 lies well above each entry's 1000 bytes, so only the total budget can stop a
  // read.
  for (const auto& e : r->entries()) ASSERT_TRUE(r->read_all(e, 5000));
  EXPECT_EQ(r->bytes_read(), 3000u);
  // The budget belongs to the reader and is not given back after a read. Three entries have used
  // up the 3000, so reading the first one again is refused.
  EXPECT_THAT(r->read_all(r->entries()[0], 5000).error(), HasSubstr("more than 3000 bytes"));
}

TEST_F(ZipTest, StructuralFaultsAreRefused) {
  RawZip good;
  good.entry("a", "abc");
  const std::string bytes = good.bytes();

  // Both counts in the end record become 0xFFFF, the value by which ZIP sends a reader to a Zip64
  // record for the real number.
  std::string zip64_count = bytes;
  zip64_count[zip64_count.size() - 12] = '\xFF';  // total entries 0xFFFF
  zip64_count[zip64_count.size() - 11] = '\xFF';
  zip64_count[zip64_count.size() - 14] = '\xFF';
  zip64_count[zip64_count.size() - 13] = '\xFF';
  EXPECT_THAT(open_and_read(file(zip64_count)), HasSubstr("Zip64"));

  // A Zip64 locator is 20 bytes, here its signature and 16 zeros, and stands directly before the
  // end record, which is the last 22 bytes of the good archive. The counts stay ordinary, so the
  // locator alone must cause the refusal.
  std::string locator = good.body + good.central;
  put32(locator, 0x07064b50);
  locator += std::string(16, '\0');
  std::string with_locator = locator + bytes.substr(bytes.size() - 22);
  EXPECT_THAT(open_and_read(file(with_locator)), HasSubstr("Zip64"));

  RawZip sized;
  RawZip::Record r = sized.local("big", "x");
  // The same kind of marker in one entry: a 32-bit size of 0xFFFFFFFF means the real size is in a
  // Zip64 field.
  r.size = 0xFFFFFFFF;
  sized.add_central(r);
  EXPECT_THAT(open_and_read(file(sized.bytes())), HasSubstr("Zip64"));

  EXPECT_THAT(open_and_read(file("not a zip at all, not even close")), HasSubstr("not a zip"));
  // Four bytes in front move the records but not the offsets written in them, so the stated end of
  // the central directory falls four bytes short of the end record.
  EXPECT_THAT(open_and_read(file("junk" + bytes)),
              HasSubstr("central directory does not end where the end record begins"));

  RawZip method;
  RawZip::Record m = method.local("m", "x");
  // The local header still says 0, so it is the central record's method that is refused and
  // quoted.
  m.method = 12;
  method.add_central(m);
  EXPECT_THAT(open_and_read(file(method.bytes())), HasSubstr("unsupported compression method 12"));
}

}  // namespace
}  // namespace veldra::zip
