#pragma once
// Reading the manifest of a package that is not extracted.
#include <expected>
#include <filesystem>
#include <string>

#include "zip/zip.h"
#include "platform/result.h"

namespace veldra::install {

// The bytes of the top-level `meta.json` of an unextracted package, CRC checked and at
// most registry::kMaxMetaBytes; the whole archive structure is checked first. Writes nothing
// to disk. Errors: "open <path>: ...", "read zip <path>: ...",
// "<path>: missing top-level meta.json", "read meta.json from <path>: ...".
[[nodiscard]] Result<std::string> read_opk_meta_bytes(
    const std::filesystem::path& package, const zip::Limits& limits = {});

}  // namespace veldra::install
