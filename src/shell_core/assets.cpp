/*
 * Serves the page's files from the embedded table: serve_asset cuts a request down to a table
 * path, expands the matching entry with brotli_expand on every request, since nothing is cached,
 * and labels it by its extension.
 */
#include "shell_core/assets.h"

#include <brotli/decode.h>

#include <array>
#include <utility>

namespace veldra::shell {

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes = {{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".json", "application/json"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  }};
  // The dot is part of each extension, so "/a.mjs" does not match ".js" and the order of the table
  // does not matter.
  for (const auto& [ext, type] : kTypes) {
    if (path.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

std::optional<std::string> brotli_expand(const uint8_t* data, size_t size, size_t expected_size) {
  std::string out(expected_size, '\0');
  // Goes in as the room in `out` and comes back as the bytes written. A stream recorded as 100
  // bytes that yields 90 decodes without error, and only the size check below refuses it.
  size_t out_size = expected_size;
  // A stream that expands to more than the recorded size does not fit and fails.
  const auto rc =
      BrotliDecoderDecompress(size, data, &out_size, reinterpret_cast<uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != expected_size) return std::nullopt;
  return out;
}

std::optional<ServedAsset> serve_asset(std::span<const EmbeddedAsset> table,
                                       std::string_view request_path) {
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  if (path.empty() || path == "/") path = "/index.html";
  for (const auto& asset : table) {
    if (path != asset.path) continue;
    auto bytes = brotli_expand(asset.data, asset.size, asset.expanded_size);
    if (!bytes) return std::nullopt;
    return ServedAsset{std::move(*bytes), std::string(content_type_for(path))};
  }
  return std::nullopt;
}

}  // namespace veldra::shell
