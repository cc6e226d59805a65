#pragma once
// The page's files, built into the program: each one Brotli-compressed at build time by
// tools/embed_assets and expanded when the webview asks for it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace veldra::shell {

struct EmbeddedAsset {
  const char* path;  // absolute URL path, e.g. "/index.html"
  const uint8_t* data;
  size_t size;
  size_t expanded_size;
};

// The table the generator wrote for this build.
std::span<const EmbeddedAsset> embedded_assets();

struct ServedAsset {
  std::string bytes;
  std::string content_type;
};

// The content type the page needs for a file name ("text/html" for .html, ...).
std::string_view content_type_for(std::string_view path);

// Looks up a request path in `table` ("/" means "/index.html"; a query or fragment is
// ignored) and expands the file. Nothing for unknown paths.
std::optional<ServedAsset> serve_asset(std::span<const EmbeddedAsset> table,
                                       std::string_view request_path);

// Expands one Brotli stream; nothing when it is corrupt or not exactly `expected_size`.
std::optional<std::string> brotli_expand(const uint8_t* data, size_t size, size_t expected_size);

}  // namespace veldra::shell
