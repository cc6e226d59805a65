// The embedded asset table built by tools/embed_assets from tests/fixtures/shell_page.
#include "shell_core/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "platform/files.h"

namespace veldra::shell {
namespace {

const std::filesystem::path kFixture = VELDRA_SHELL_PAGE_FIXTURE;

TEST(EmbeddedAssets, ServesTheFixtureFilesByteForByteWithTheirTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},
      {"/assets/app.js", "text/javascript"},
      {"/logo.svg", "image/svg+xml"},
  };
  EXPECT_EQ(embedded_assets().size(), std::size(cases));
  for (const auto& [path, type] : cases) {
    SCOPED_TRACE(path);
    auto served = serve_asset(embedded_assets(), path);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->bytes, platform::read_file(kFixture / (path + 1)).value());
    EXPECT_EQ(served->content_type, type);
  }
  // The stored form is compressed: the long script shrinks.
  for (const auto& a : embedded_assets()) {
    if (std::string_view(a.path) == "/assets/app.js") EXPECT_LT(a.size, a.expanded_size / 4);
  }
}

TEST(EmbeddedAssets, RootQueryAndUnknownPaths) {
  EXPECT_EQ(serve_asset(embedded_assets(), "/")->bytes,
            serve_asset(embedded_assets(), "/index.html")->bytes);
  EXPECT_TRUE(serve_asset(embedded_assets(), "/assets/app.js?v=1#top").has_value());
  for (const char* p : {"/missing.js", "/assets/", "index.html", "/INDEX.HTML", "/../index.html"}) {
    EXPECT_FALSE(serve_asset(embedded_assets(), p).has_value()) << p;
  }
}

TEST(EmbeddedAssets, CorruptOrMismatchedStreamsAreRefused) {
  const std::string text = "hello hello hello hello";
  std::string packed(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  size_t n = packed.size();
  ASSERT_TRUE(BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &n,
                                    reinterpret_cast<uint8_t*>(packed.data())));
  const auto* data = reinterpret_cast<const uint8_t*>(packed.data());
  EXPECT_EQ(brotli_expand(data, n, text.size()), text);
  EXPECT_FALSE(brotli_expand(data, n, text.size() - 1));
  EXPECT_FALSE(brotli_expand(data, n, text.size() + 1));
  EXPECT_FALSE(brotli_expand(data, n / 2, text.size()));
  const EmbeddedAsset broken[] = {{"/index.html", data, n / 2, text.size()}};
  EXPECT_FALSE(serve_asset(broken, "/index.html").has_value());
}

TEST(EmbeddedAssets, ContentTypes) {
  EXPECT_EQ(content_type_for("/a.mjs"), "text/javascript");
  EXPECT_EQ(content_type_for("/a.css"), "text/css");
  EXPECT_EQ(content_type_for("/a.bin"), "application/octet-stream");
}

}  // namespace
}  // namespace veldra::shell
