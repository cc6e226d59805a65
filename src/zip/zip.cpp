/*
 * Reads and writes ZIP archives, refusing Zip64, encrypted and multi-part ones. Reader::open
 * checks the whole directory and each local header before it hands out entries, so Reader::read
 * can rely on their offsets and methods; read then streams one entry to a sink and tests the real
 * bytes against the declared size, the limits and the CRC. Writer sends headers and data to a
 * temporary file as entries are added and keeps the central records in memory. Its finish must
 * come last: it writes those records and the end record, then puts the file at its final path.
 */
#include "zip/zip.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/unicode.h"
#include "platform/result.h"

namespace veldra::zip {
namespace fs = std::filesystem;
namespace {

// Signatures as little-endian numbers: this one is the bytes 50 4B 03 04 in the file.
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint32_t kDescriptorSig = 0x08074b50;
// Sizes of the fixed parts only; names, extra fields and comments follow them.
constexpr size_t kLocalSize = 30;
constexpr size_t kCentralSize = 46;
constexpr size_t kEndSize = 22;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagDescriptor = 0x0008;
constexpr uint16_t kFlagStrongEncryption = 0x0040;
constexpr uint16_t kFlagUtf8 = 0x0800;
constexpr size_t kChunk = 256 * 1024;

// Bytes 34 12 give 0x1234 whatever the host's byte order or the pointer's alignment. The caller
// makes sure that the bytes exist.
uint16_t le16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t le32(const unsigned char* p) {
  // Each byte is widened before the shift, because a top byte of 0x80 or more would not fit a
  // signed int when shifted by 24.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A name inside a message, quoted as the registry quotes values: quotes, backslashes and
// control characters (C0, DEL, C1) escaped, invalid UTF-8 shown as U+FFFD.
std::string show_name(std::string_view raw) {
  // Repaired first, so that a C2 byte met below is a real lead byte with its second byte after it.
  const std::string text = platform::to_valid_utf8(raw);
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
      case '\\':
        out += '\\';
        out += static_cast<char>(c);
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Any C0 control, DEL, or a C1 control (U+0080..U+009F, bytes C2 80..C2 9F in UTF-8).
bool has_control(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // In UTF-8 C2 is only ever a lead byte, so this cannot match the middle of another character.
    // C2 A0, the no-break space, passes.
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

Result<> pread_all(const platform::File& file, void* buffer, size_t size, uint64_t offset) {
  return file.read_at(buffer, size, offset);
}

// Returned as an unexpected value, so that functions with different result types can pass it on
// directly.
std::unexpected<std::string> zip64() {
  return std::unexpected(std::string("Zip64 archives are not supported"));
}

// The half-open span of archive bytes one entry takes, from its local header to the end of its
// data or descriptor. The entry index is kept because sorting the ranges loses the directory
// order.
struct Range {
  uint64_t begin;
  uint64_t end;
  size_t entry;
};

}  // namespace

// Passing the previous result as crc continues a checksum, which is how Reader::read sums an entry
// piece by piece. Empty input returns crc unchanged.
uint32_t crc32_of(std::string_view bytes, uint32_t crc) {
  // zlib takes a uInt length: feed large inputs in pieces.
  while (!bytes.empty()) {
    const size_t n = std::min<size_t>(bytes.size(), 1u << 30);
    crc = static_cast<uint32_t>(
        ::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(n)));
    bytes.remove_prefix(n);
  }
  return crc;
}

// Splits at both kinds of slash, drops empty and "." parts and joins the rest with "/": "a\.//b/"
// becomes "a/b". A ".." is refused even where it would stay inside, as in "a/../b". A name with no
// real part, such as "./", is no error here and leaves nothing to join.
Result<std::string> normalise_entry_name(std::string_view name) {
  auto unsafe = [&] {
    return std::unexpected("unsafe zip entry path rejected: " + show_name(name));
  };
  if (has_control(name)) return unsafe();
  // A root ("/x", "\x", and so "\\server\share" and "\\?\C:" device paths) would reach
  // outside the destination.
  if (!name.empty() && is_separator(name[0])) return unsafe();
  std::string out;
  size_t start = 0;
  // For "a/b" start goes 0, 2, 4 and the loop ends. A start equal to the size, after a trailing
  // slash, gives one empty part, which is dropped.
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && !is_separator(name[end])) ++end;
    std::string_view part = name.substr(start, end - start);
    if (part == "..") return unsafe();
    // So would a drive prefix ("C:x", "C:/x", also after "./") where paths have drives.
    if (out.empty() && part.size() >= 2 && is_ascii_letter(part[0]) && part[1] == ':')
      return unsafe();
    if (!part.empty() && part != ".") {
      // Windows drops a trailing dot or blank, so "a." and "a" would be the same file.
      if (part.back() == '.' || part.back() == ' ') return unsafe();
      if (!out.empty()) out.push_back('/');
      out.append(part);
    }
    start = end + 1;
  }
  // Composing makes the two spellings of an accented letter, one code point or letter plus mark,
  // come out as the same path.
  auto nfc = platform::to_nfc(out);
  if (!nfc) return std::unexpected("zip entry name is not UTF-8: " + show_name(name));
  return *nfc;
}

// For comparison only, the entry's path keeps its case: "README" and "readme" share a key. A path
// that cannot be folded is its own key.
std::string collision_key(std::string_view normalised_path) {
  return platform::fold_case(normalised_path).value_or(std::string(normalised_path));
}

// ----- Reader -------------------------------------------------------------------------

Reader::Reader(Reader&& other) noexcept = default;
Reader& Reader::operator=(Reader&& other) noexcept = default;
Reader::~Reader() = default;

Result<Reader> Reader::open(const fs::path& file, const Limits& limits) {
  auto opened = platform::File::open(file, platform::OpenFlags::read);
  if (!opened) return std::unexpected(opened.error());
  return open(std::move(*opened), limits);
}

// Takes over the file and returns a Reader only if every check passes. It reads the end record,
// the directory and the local headers, but unpacks no data, so sizes and CRCs are still only
// claims afterwards.
Result<Reader> Reader::open(platform::File file, const Limits& limits) {
  Reader r;
  r.limits_ = limits;
  r.file_ = std::move(file);
  auto file_size = r.file_.size();
  if (!file_size) return std::unexpected(file_size.error());
  r.file_size_ = *file_size;
  const uint64_t size = r.file_size_;
  // Needed before the scan too: with fewer than 22 bytes tail_size - kEndSize would wrap around.
  if (size < kEndSize) return std::unexpected("not a zip archive");

  // The end record is the last 22 bytes plus a comment of at most 65,535 bytes; the one
  // taken is the one whose comment reaches exactly to the end of the file.
  const size_t tail_size = static_cast<size_t>(std::min<uint64_t>(size, kEndSize + 0xFFFF));
  std::string tail(tail_size, '\0');
  if (auto ok = pread_all(r.file_, tail.data(), tail_size, size - tail_size); !ok)
    return std::unexpected(ok.error());
  const auto* t = reinterpret_cast<const unsigned char*>(tail.data());
  std::optional<size_t> end_at;
  // Searches from the back, and the test before the decrement lets the unsigned index reach 0
  // without wrapping. A file of just 22 bytes gives one pass with i = 0.
  for (size_t i = tail_size - kEndSize + 1; i-- > 0;) {
    if (le32(t + i) == kEndSig && i + kEndSize + le16(t + i + 20) == tail_size) {
      end_at = i;
      break;
    }
  }
  if (!end_at) return std::unexpected("not a zip archive");
  const unsigned char* e = t + *end_at;
  const uint64_t end_offset = size - tail_size + *end_at;
  // The locator is 20 bytes long and stands directly before the end record.
  if (*end_at >= 20 && le32(t + *end_at - 20) == kZip64LocatorSig) return zip64();
  const uint16_t disk = le16(e + 4), cd_disk = le16(e + 6);
  const uint16_t disk_entries = le16(e + 8), total_entries = le16(e + 10);
  const uint32_t cd_size = le32(e + 12), cd_offset = le32(e + 16);
  // A field with all bits set means that the real value is in a Zip64 record.
  if (total_entries == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) return zip64();
  if (disk != 0 || cd_disk != 0 || disk_entries != total_entries)
    return std::unexpected("multi-part archives are not supported");
  // The sum is widened so it cannot wrap. Equality also bounds cd_size by the file size before
  // memory is taken for it, and refuses an archive with bytes put in front whose offsets were not
  // adjusted.
  if (static_cast<uint64_t>(cd_offset) + cd_size != end_offset)
    return std::unexpected("the central directory does not end where the end record begins");
  if (total_entries > limits.max_entries)
    return std::unexpected(fmt::format("the archive holds more than {} entries", limits.max_entries));

  std::string cd(cd_size, '\0');
  if (auto ok = pread_all(r.file_, cd.data(), cd_size, cd_offset); !ok)
    return std::unexpected(ok.error());
  const auto* c = reinterpret_cast<const unsigned char*>(cd.data());

  std::vector<Range> ranges;
  std::unordered_map<std::string, size_t> keys;   // collision key -> entry index
  std::unordered_set<std::string> parent_keys;    // every folder some entry lies in
  uint64_t declared_total = 0;
  size_t pos = 0;
  // Driven by the directory's bytes and not by the declared count, which is compared after the
  // loop.
  while (pos < cd.size()) {
    // Counted as seen, before the record is believed.
    if (r.entries_.size() + 1 > limits.max_entries)
      return std::unexpected(
          fmt::format("the archive holds more than {} entries", limits.max_entries));
    // The fixed 46 bytes must be there before any field is read; the name, extra field and comment
    // are checked once their lengths are known.
    if (cd.size() - pos < kCentralSize || le32(c + pos) != kCentralSig)
      return std::unexpected("corrupt central directory");
    const unsigned char* h = c + pos;
    Entry en;
    en.made_by = le16(h + 4);
    en.flags = le16(h + 8);
    en.method = le16(h + 10);
    en.crc = le32(h + 16);
    const uint32_t csize = le32(h + 20), usize = le32(h + 24);
    const uint16_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
    const uint16_t start_disk = le16(h + 34);
    en.external_attributes = le32(h + 38);
    const uint32_t local = le32(h + 42);
    const size_t record = kCentralSize + name_len + extra_len + comment_len;
    if (cd.size() - pos < record) return std::unexpected("corrupt central directory");
    en.raw_name.assign(cd.data() + pos + kCentralSize, name_len);
    const unsigned char* extra = h + kCentralSize + name_len;
    // Each extra field is a two-byte id, a two-byte length and that many bytes, so the step is 4
    // plus the length. Fewer than 4 bytes left end the walk.
    for (size_t x = 0; x + 4 <= extra_len;) {
      if (le16(extra + x) == kZip64ExtraId) return zip64();
      x += 4 + le16(extra + x + 2);
    }
    pos += record;

    const std::string shown = show_name(en.raw_name);
    if (csize == 0xFFFFFFFF || usize == 0xFFFFFFFF || local == 0xFFFFFFFF || start_disk == 0xFFFF)
      return zip64();
    if (start_disk != 0) return std::unexpected("multi-part archives are not supported");
    if (en.flags & (kFlagEncrypted | kFlagStrongEncryption))
      return std::unexpected(fmt::format("entry {} is encrypted", shown));
    // 0 is stored and 8 is deflate. Reader::read inflates whatever is not 0, so it depends on this
    // test.
    if (en.method != 0 && en.method != 8)
      return std::unexpected(
          fmt::format("entry {}: unsupported compression method {}", shown, en.method));
    en.compressed = csize;
    en.size = usize;
    en.local_offset = local;
    // Decided on the raw name, because normalising drops the trailing slash.
    en.is_dir = !en.raw_name.empty() && is_separator(en.raw_name.back());
    auto path = normalise_entry_name(en.raw_name);
    if (!path) return std::unexpected(path.error());
    en.path = std::move(*path);
    // Reader::read returns at once for a folder, so its data would go unnoticed.
    if (en.is_dir && en.size != 0)
      return std::unexpected(fmt::format("folder entry {} holds data", shown));
    if (en.method == 0 && en.compressed != en.size)
      return std::unexpected(fmt::format("stored entry {} has two different sizes", shown));
    // Dividing the size avoids a product that could overflow; max_ratio must not be 0. With a
    // ratio of 100, 1,000,000 bytes above the floor need at least 10,000 compressed bytes: 9,999
    // are refused.
    if (en.size > limits.ratio_floor && en.size / limits.max_ratio > en.compressed)
      return std::unexpected(fmt::format("entry {} expands more than {} times", shown,
                                         limits.max_ratio));
    declared_total += en.size;
    if (declared_total > limits.max_total_bytes)
      return std::unexpected(
          fmt::format("the archive would write more than {} bytes", limits.max_total_bytes));

    // Equal names, and names equal but for case or composition, are one file on some
    // systems: the one checked would not be the one kept.
    if (!en.path.empty()) {
      // Entries whose path came out empty take no key, so they may repeat.
      std::string key = collision_key(en.path);
      // The index is the one this entry gets when it is pushed below. On a clash emplace leaves
      // the earlier entry in place, and the message names it.
      if (auto [it, fresh] = keys.emplace(key, r.entries_.size()); !fresh)
        return std::unexpected(fmt::format("entries {} and {} name the same file",
                                           show_name(r.entries_[it->second].raw_name), shown));
      // Key "a/b/c" adds "a/b" and then "a". Stopping at 0 keeps slash - 1 from wrapping.
      for (size_t slash = key.rfind('/'); slash != std::string::npos && slash > 0;
           slash = key.rfind('/', slash - 1)) {
        // A folder already in the set was added together with all its own parents, so the climb
        // can stop.
        if (!parent_keys.insert(key.substr(0, slash)).second) break;
      }
    }

    // The local header must repeat the central record's name and method.
    if (static_cast<uint64_t>(local) + kLocalSize > cd_offset)
      return std::unexpected(fmt::format("entry {} lies outside the archive data", shown));
    unsigned char lh[kLocalSize];
    if (auto ok = pread_all(r.file_, lh, kLocalSize, local); !ok) return std::unexpected(ok.error());
    if (le32(lh) != kLocalSig)
      return std::unexpected(fmt::format("entry {}: bad local header", shown));
    const uint16_t local_name_len = le16(lh + 26), local_extra_len = le16(lh + 28);
    // The CRC and sizes of the local header are not compared, since they may be zero where a
    // descriptor follows the data. The central values are the ones used.
    if (le16(lh + 8) != en.method || (le16(lh + 6) & (kFlagEncrypted | kFlagStrongEncryption)))
      return std::unexpected(fmt::format("entry {}: local header differs", shown));
    // Uses the local extra length, which may differ from the central one, so the data start is
    // known only after this header is read.
    en.data_offset = static_cast<uint64_t>(local) + kLocalSize + local_name_len + local_extra_len;
    // Comes before the name is read, so that read stays within the archive data and both names
    // have equal length.
    if (local_name_len != name_len || en.data_offset > cd_offset)
      return std::unexpected(fmt::format("entry {}: local header differs", shown));
    std::string local_name(name_len, '\0');
    if (auto ok = pread_all(r.file_, local_name.data(), name_len, local + kLocalSize); !ok)
      return std::unexpected(ok.error());
    if (local_name != en.raw_name)
      return std::unexpected(fmt::format("entry {}: local header differs", shown));
    uint64_t end = en.data_offset + en.compressed;
    if (end > cd_offset)
      return std::unexpected(fmt::format("entry {} reaches into the central directory", shown));
    if (en.flags & kFlagDescriptor) {
      // CRC and sizes after the data, with or without their own signature.
      unsigned char sig[4] = {};
      // 12 bytes are the CRC and two 4-byte sizes, 16 with the signature. Only the length matters,
      // for the overlap test; the values are not read. A failed read counts as no signature.
      uint64_t descriptor = 12;
      if (end + 4 <= cd_offset && pread_all(r.file_, sig, 4, end) && le32(sig) == kDescriptorSig)
        descriptor = 16;
      end += descriptor;
      if (end > cd_offset)
        return std::unexpected(fmt::format("entry {} reaches into the central directory", shown));
    }
    // Must come before the push, while entries_.size() is still this entry's index.
    ranges.push_back({local, end, r.entries_.size()});
    r.entries_.push_back(std::move(en));
  }
  if (r.entries_.size() != total_entries)
    return std::unexpected("the entry count differs from the central directory");

  // A separate pass, because the file "a" may be listed before or after "a/b". An explicit folder
  // entry may of course be a parent.
  for (const auto& en : r.entries_) {
    if (!en.is_dir && !en.path.empty() && parent_keys.contains(collision_key(en.path)))
      return std::unexpected(
          fmt::format("entry {} is a file and a folder at once", show_name(en.raw_name)));
  }

  // No byte of the archive may belong to two entries.
  std::sort(ranges.begin(), ranges.end(),
            [](const Range& a, const Range& b) { return a.begin < b.begin; });
  // With the ranges sorted by start, comparing neighbours is enough. Ranges that touch, such as 0
  // to 50 and 50 to 90, are allowed, and so are gaps.
  for (size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].begin < ranges[i - 1].end)
      return std::unexpected(fmt::format("entries {} and {} overlap",
                                         show_name(r.entries_[ranges[i - 1].entry].raw_name),
                                         show_name(r.entries_[ranges[i].entry].raw_name)));
  }
  return r;
}

// Compares exactly with the normalised path, so case counts and the separator is "/". The pointer
// leads into entries_, and is null when nothing matches.
const Entry* Reader::find(std::string_view path) const {
  for (const auto& e : entries_)
    if (e.path == path) return &e;
  return nullptr;
}

// The entry must come from this Reader, as its offsets apply to this file. The sink gets bytes
// before the final size and CRC are known, so on an error the caller must discard what it
// received. A folder succeeds without calling the sink.
Result<> Reader::read(const Entry& entry, const Sink& sink) {
  if (entry.is_dir) return {};
  const std::string shown = show_name(entry.raw_name);
  uint64_t written = 0;
  uint32_t crc = 0;
  // Every piece passes here before the sink sees it, so the limits hold for real output and not
  // just for declared sizes. produced_ lasts across calls: reading an entry twice counts it twice.
  // An error from the sink ends the read.
  auto emit = [&](std::string_view bytes) -> Result<> {
    written += bytes.size();
    if (written > entry.size)
      return std::unexpected(fmt::format("entry {} is larger than its declared size", shown));
    if (produced_ + bytes.size() > limits_.max_total_bytes)
      return std::unexpected(
          fmt::format("the archive would write more than {} bytes", limits_.max_total_bytes));
    if (written > limits_.ratio_floor && written / limits_.max_ratio > entry.compressed)
      return std::unexpected(
          fmt::format("entry {} expands more than {} times", shown, limits_.max_ratio));
    produced_ += bytes.size();
    crc = crc32_of(bytes, crc);
    return sink(bytes);
  };

  std::string in(kChunk, '\0');
  uint64_t offset = entry.data_offset;
  uint64_t left = entry.compressed;
  if (entry.method == 0) {
    while (left > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
      if (auto ok = pread_all(file_, in.data(), n, offset); !ok)
        return std::unexpected(fmt::format("entry {}: {}", shown, ok.error()));
      if (auto ok = emit(std::string_view(in.data(), n)); !ok) return ok;
      offset += n;
      left -= n;
    }
  } else {
    z_stream z{};
    // Negative window bits select raw deflate data, without the zlib header and checksum that ZIP
    // entries lack.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK)
      return std::unexpected(fmt::format("entry {}: inflate could not start", shown));
    // Declared after the successful start, so each return below releases the inflate state.
    struct End {
      z_stream* z;
      ~End() { inflateEnd(z); }
    } end_guard{&z};
    std::string out(kChunk, '\0');
    bool done = false;
    while (!done) {
      // New input is loaded only when the last chunk is used up. If none is left and the stream
      // has not ended, the data was cut short.
      if (z.avail_in == 0) {
        if (left == 0)
          return std::unexpected(fmt::format("entry {}: compressed data is truncated", shown));
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
        if (auto ok = pread_all(file_, in.data(), n, offset); !ok)
          return std::unexpected(fmt::format("entry {}: {}", shown, ok.error()));
        offset += n;
        left -= n;
        z.next_in = reinterpret_cast<Bytef*>(in.data());
        z.avail_in = static_cast<uInt>(n);
      }
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      const int rc = ::inflate(&z, Z_NO_FLUSH);
      // Z_BUF_ERROR only means no progress was possible this round, which more input may cure;
      // other codes, a request for a preset dictionary included, fail the entry.
      if (rc == Z_STREAM_END) {
        done = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return std::unexpected(fmt::format("entry {}: invalid compressed data", shown));
      }
      const size_t got = out.size() - z.avail_out;
      if (got > 0) {
        if (auto ok = emit(std::string_view(out.data(), got)); !ok) return ok;
      } else if (rc == Z_BUF_ERROR && z.avail_in != 0) {
        // No output although input remains: another round would meet the same state, so the loop
        // would not end.
        return std::unexpected(fmt::format("entry {}: invalid compressed data", shown));
      }
    }
  }
  // Only too little can show here, since emit has already stopped anything too long.
  if (written != entry.size)
    return std::unexpected(fmt::format("entry {} is shorter than its declared size", shown));
  if (crc != entry.crc) return std::unexpected(fmt::format("entry {}: CRC mismatch", shown));
  return {};
}

// The declared size is tested before memory is reserved, and read stops at that size, so the
// string cannot grow past cap. A folder gives an empty string.
Result<std::string> Reader::read_all(const Entry& entry, uint64_t cap) {
  if (entry.size > cap)
    return std::unexpected(fmt::format("{} is larger than {} bytes", entry.path, cap));
  std::string out;
  out.reserve(static_cast<size_t>(entry.size));
  auto ok = read(entry, [&](std::string_view bytes) -> Result<> {
    out.append(bytes);
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  return out;
}

// ----- Writer -------------------------------------------------------------------------

struct Writer::Impl {
  fs::path out;
  platform::TempFile file;
  // Central records wait here because they must follow the data of all entries.
  std::string central;
  // Bytes written so far, which is also where the next local header begins.
  uint64_t offset = 0;
  uint64_t count = 0;
  std::unordered_set<std::string> names;

  Result<> write(std::string_view bytes) {
    if (auto ok = file.write(bytes); !ok)
      return std::unexpected(fmt::format("write {}: {}", platform::display(out), ok.error()));
    offset += bytes.size();
    return {};
  }

  // Takes bytes already packed; crc and size describe the unpacked data. The central record and
  // the count follow only after both writes succeed, so a failed entry is never listed.
  Result<> add(std::string_view name, std::string_view stored_bytes,
                                       uint16_t method, uint32_t crc, uint64_t size,
                                       uint16_t made_by, uint32_t external) {
    if (name.size() > 0xFFFF) return std::unexpected(fmt::format("name too long: {}", name));
    // The all-ones values are Zip64 markers, so each field stops one below: at most 65,534
    // entries, which is also the most Reader::open accepts.
    if (offset > 0xFFFFFFFEull || stored_bytes.size() > 0xFFFFFFFEull || size > 0xFFFFFFFEull ||
        count >= 0xFFFE)
      return std::unexpected("the package is too large for a ZIP archive without Zip64");
    // The flag tells readers that the name is UTF-8; plain ASCII reads the same without it.
    const uint16_t flags = std::any_of(name.begin(), name.end(),
                                       [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; })
                               ? kFlagUtf8
                               : 0;
    // Fixed time stamp (1980-01-01 00:00): the same folder packs to the same bytes.
    constexpr uint16_t kTime = 0, kDate = (1 << 5) | 1;
    // The packed data is complete in memory, so the CRC and sizes go into the header and no
    // descriptor is needed.
    std::string local;
    put32(local, kLocalSig);
    put16(local, 20);
    put16(local, flags);
    put16(local, method);
    put16(local, kTime);
    put16(local, kDate);
    put32(local, crc);
    put32(local, static_cast<uint32_t>(stored_bytes.size()));
    put32(local, static_cast<uint32_t>(size));
    put16(local, static_cast<uint16_t>(name.size()));
    put16(local, 0);
    local.append(name);
    // Saved before the writes move offset on.
    const uint64_t local_offset = offset;
    if (auto ok = write(local); !ok) return ok;
    if (auto ok = write(stored_bytes); !ok) return ok;

    // Repeats the local header's values; Reader::open refuses an archive where name or method
    // differ.
    put32(central, kCentralSig);
    put16(central, made_by);
    put16(central, 20);
    put16(central, flags);
    put16(central, method);
    put16(central, kTime);
    put16(central, kDate);
    put32(central, crc);
    put32(central, static_cast<uint32_t>(stored_bytes.size()));
    put32(central, static_cast<uint32_t>(size));
    put16(central, static_cast<uint16_t>(name.size()));
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, external);
    put32(central, static_cast<uint32_t>(local_offset));
    central.append(name);
    count += 1;
    return {};
  }
};

Writer::Writer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;
// Defaulted here, where Impl is complete, as unique_ptr needs to destroy it.
Writer::~Writer() = default;

Result<Writer> Writer::create(const fs::path& out) {
  fs::path dir = out.parent_path();
  // A bare file name has no parent path and means the current folder.
  if (dir.empty()) dir = ".";
  // The temporary file lies beside its target: "a.zip" gets the prefix ".a.zip." and the suffix
  // ".part".
  auto file = platform::TempFile::create(dir, "." + platform::path_to_utf8(out.filename()) + ".", ".part");
  if (!file) return std::unexpected(fmt::format("create {}: {}", platform::display(out), file.error()));
  auto impl = std::unique_ptr<Impl>(new Impl{out, std::move(*file), {}, 0, 0, {}});
  return Writer(std::move(impl));
}

Result<> Writer::add_file(std::string_view name, std::string_view data,
                                                  const Options& options) {
  const uint32_t crc = crc32_of(data);
  // A high byte of 3 names Unix as the host, so readers take the upper half of the external
  // attributes as the file mode: 0100644 is 0x81A4 and gives 0x81A40000. A mode of 0 leaves both
  // plain.
  const uint16_t made_by = options.unix_mode ? static_cast<uint16_t>((3 << 8) | 20) : 20;
  const uint32_t external = options.unix_mode << 16;
  if (!options.deflate) return impl_->add(name, data, 0, crc, data.size(), made_by, external);

  z_stream z{};
  if (deflateInit2(&z, options.level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::unexpected("deflate could not start");
  // deflateBound covers the worst case, so a single Z_FINISH call must reach the end of the
  // stream, and any other result is an error.
  std::string packed(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  // The cast only satisfies zlib's pointer type; deflate does not write to its input.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(packed.data());
  z.avail_out = static_cast<uInt>(packed.size());
  const int rc = ::deflate(&z, Z_FINISH);
  packed.resize(z.total_out);
  deflateEnd(&z);
  // The size test matters because avail_in is narrowed to uInt: for longer input deflate would
  // have seen only a part and still succeeded.
  if (rc != Z_STREAM_END || data.size() > 0xFFFFFFFEull)
    return std::unexpected(fmt::format("compress {}: failed", name));
  return impl_->add(name, packed, 8, crc, data.size(), made_by, external);
}

// The trailing slash is what makes an entry a folder, for Reader::open too: "img" is written as
// "img/". 0x10 is the DOS directory attribute.
Result<> Writer::add_dir(std::string_view name) {
  std::string dir(name);
  if (dir.empty() || !is_separator(dir.back())) dir.push_back('/');
  return impl_->add(dir, {}, 0, 0, 0, 20, 0x10);
}

// Call it once, after the last entry. Only persist puts the archive at the output path, so an
// error before it leaves that path untouched.
Result<> Writer::finish() {
  Impl& w = *impl_;
  // Taken before the directory is written, because write moves offset.
  const uint64_t cd_offset = w.offset;
  if (cd_offset > 0xFFFFFFFEull || w.central.size() > 0xFFFFFFFEull)
    return std::unexpected("the package is too large for a ZIP archive without Zip64");
  std::string end;
  put32(end, kEndSig);
  put16(end, 0);
  put16(end, 0);
  // Fits 16 bits because add stops at 65,534. Both counts are equal, as there is only one part.
  put16(end, static_cast<uint16_t>(w.count));
  put16(end, static_cast<uint16_t>(w.count));
  put32(end, static_cast<uint32_t>(w.central.size()));
  put32(end, static_cast<uint32_t>(cd_offset));
  put16(end, 0);
  // The directory goes first and the end record directly after it, which is what Reader::open
  // checks with offset plus size.
  if (auto ok = w.write(w.central); !ok) return ok;
  if (auto ok = w.write(end); !ok) return ok;
  if (auto ok = w.file.persist(w.out); !ok)
    return std::unexpected(fmt::format("write {}: {}", platform::display(w.out), ok.error()));
  return {};
}

}  // namespace veldra::zip
