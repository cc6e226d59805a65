#pragma once
// The package archive format: a ZIP reader and writer of our own on zlib.
//
// The reader accepts what a package needs (stored and deflate entries, CRC-32 checked) and
// refuses everything that would let one archive mean two things: Zip64 and encrypted
// entries, entries whose normalised names collide (compared without case, as on a
// case-insensitive file system), names holding control characters or components ending in
// a dot or a blank, and entries whose bytes (local header to end of data) overlap each
// other or reach into the central directory. All of that is checked when the archive is
// opened, before anything is written. While data is read, the bytes actually produced and
// the entries actually seen are counted against the limits, so a size field that lies
// cannot get more out than the limits allow.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include "platform/file.h"
#include "platform/result.h"

namespace veldra::zip {

// Bounds on what one archive may produce. Defaults: 4 GiB in all, 200,000 entries, and a
// compression ratio of at most 1:1000 for an entry producing more than 1 MiB.
struct Limits {
  uint64_t max_total_bytes = 4ull << 30;
  uint64_t max_entries = 200'000;
  uint64_t max_ratio = 1000;
  uint64_t ratio_floor = 1ull << 20;  // entries up to this size are not ratio-checked
};

struct Entry {
  std::string raw_name;   // the name as stored in the central directory
  std::string path;       // normalised: "/" separators, no "." or empty segments, NFC
  bool is_dir = false;    // the stored name ends with a separator
  uint16_t method = 0;    // 0 stored, 8 deflate
  uint16_t flags = 0;
  uint32_t crc = 0;
  uint64_t compressed = 0;
  uint64_t size = 0;      // as declared; reading checks the real count against it
  uint64_t local_offset = 0;
  uint64_t data_offset = 0;
  uint32_t external_attributes = 0;
  uint16_t made_by = 0;
};

// The relative path an entry name stands for, components joined by "/": "." and empty
// components dropped, "" when nothing is left, and the result in NFC. Refused: a root,
// a drive or device prefix, a ".." component (in "/" or "\" spelling), control
// characters, invalid UTF-8, and a component ending in a dot or a blank.
[[nodiscard]] Result<std::string> normalise_entry_name(std::string_view name);

// The key two entries collide on: the normalised path folded to one case.
std::string collision_key(std::string_view normalised_path);

// Receives decompressed bytes in order; an error stops the read.
using Sink = std::function<Result<>(std::string_view bytes)>;

class Reader {
 public:
  // Opens and checks the whole archive structure. Errors are one line of text, without the
  // archive's path (callers add it).
  [[nodiscard]] static Result<Reader> open(const std::filesystem::path& file,
                                                               const Limits& limits = {});
  // The same on a file already open for reading, which the reader then owns: a caller that
  // reports its own open failure reads the very file it opened.
  [[nodiscard]] static Result<Reader> open(platform::File file, const Limits& limits = {});
  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  // Entries in central-directory order; `find` looks up a normalised path exactly.
  const std::vector<Entry>& entries() const { return entries_; }
  const Entry* find(std::string_view path) const;

  // Streams one file entry's bytes to `sink`, checking them against the declared size, the
  // CRC-32, the ratio limit, and the archive-wide byte budget (shared by every read from
  // this reader).
  [[nodiscard]] Result<> read(const Entry& entry, const Sink& sink);
  // The whole entry in memory, refused when it would exceed `cap` bytes.
  [[nodiscard]] Result<std::string> read_all(const Entry& entry, uint64_t cap);

  uint64_t bytes_read() const { return produced_; }

 private:
  Reader() = default;
  platform::File file_;
  uint64_t file_size_ = 0;
  Limits limits_;
  uint64_t produced_ = 0;
  std::vector<Entry> entries_;
};

// Writes an archive to a temporary file beside `out`, renamed over it by finish(): a
// failure leaves any previous `out` as it was.
class Writer {
 public:
  [[nodiscard]] static Result<Writer> create(const std::filesystem::path& out);
  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;
  ~Writer();

  struct Options {
    bool deflate = true;
    int level = 6;
    // Unix mode bits stored as external attributes (0: none). Readers here ignore them;
    // tests use them to build entries marked as links.
    uint32_t unix_mode = 0;
  };
  // Adds a file entry with `name` stored exactly as given.
  [[nodiscard]] Result<> add_file(std::string_view name,
                                                          std::string_view data,
                                                          const Options& options);
  [[nodiscard]] Result<> add_file(std::string_view name,
                                                          std::string_view data) {
    return add_file(name, data, Options{});
  }
  // Adds a directory entry ("<name>/").
  [[nodiscard]] Result<> add_dir(std::string_view name);
  // Writes the central directory and renames the file into place.
  [[nodiscard]] Result<> finish();

 private:
  struct Impl;
  explicit Writer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// CRC-32 as ZIP uses it (zlib's crc32).
uint32_t crc32_of(std::string_view bytes, uint32_t crc = 0);

}  // namespace veldra::zip
