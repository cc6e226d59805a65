/*
 * Reads the manifest out of a packed archive straight into memory. The file is opened first, then
 * handed to the zip reader with the caller's limits, and a failure at either stage or in the final
 * read comes back with its own prefix.
 */
#include "install/opk_meta.h"

#include <fmt/format.h>

#include <cerrno>

#include "platform/file.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/printable.h"
#include "registry/manifest.h"
#include "platform/result.h"

namespace veldra::install {

Result<std::string> read_opk_meta_bytes(const std::filesystem::path& package,
                                                        const zip::Limits& limits) {
  const std::string shown = platform::display(package);
  // Opened here so that "open" failures say so; the reader reads the file opened.
  auto file = platform::File::open(package, platform::OpenFlags::read);
  if (!file) return std::unexpected(fmt::format("open {}: {}", shown, file.error()));
  auto archive = zip::Reader::open(std::move(*file), limits);
  if (!archive) return std::unexpected(fmt::format("read zip {}: {}", shown, archive.error()));
  const zip::Entry* entry = archive->find("meta.json");
  if (!entry || entry->is_dir)
    return std::unexpected(fmt::format("{}: missing top-level meta.json", shown));
  // The size cap is the registry's manifest limit, separate from `limits`, so a caller that
  // loosens the archive limits still cannot get a larger manifest.
  auto bytes = archive->read_all(*entry, registry::kMaxMetaBytes);
  if (!bytes) return std::unexpected(fmt::format("read meta.json from {}: {}", shown, bytes.error()));
  return bytes;
}

}  // namespace veldra::install
