// The embedded asset table built by tools/embed_assets from tests/fixtures/shell_page.
#include "shell_core/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "platform/files.h"
#include "support/process.h"
#include "support/temp_root.h"

namespace veldra::shell {
namespace {

// The comparison reads the page's source files while the test runs, so this directory has to be
// present then and not just during the build.
const std::filesystem::path kFixture = VELDRA_SHELL_PAGE_FIXTURE;

TEST(EmbeddedAssets, ServesTheFixtureFilesByteForByteWithTheirTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},
      {"/assets/app.js", "text/javascript"},
      {"/assets/panel-1a2b.js", "text/javascript"},
      {"/logo.svg", "image/svg+xml"},
  };
  // Every file of the page but the hidden bundler metadata (.vite/manifest.json).
  EXPECT_EQ(embedded_assets().size(), std::size(cases));
  for (const auto& [path, type] : cases) {
    SCOPED_TRACE(path);
    auto served = serve_asset(embedded_assets(), path);
    ASSERT_TRUE(served.has_value());
    // `path + 1` skips the leading slash. With it, `/` would take the path as absolute and drop
    // kFixture.
    EXPECT_EQ(served->bytes, platform::read_file(kFixture / (path + 1)).value());
    EXPECT_EQ(served->content_type, type);
  }
  // The stored form is compressed: the long script shrinks.
  for (const auto& a : embedded_assets()) {
    // Only the long script is held to a quarter of its size, since very short files may hardly
    // shrink at all.
    if (std::string_view(a.path) == "/assets/app.js") EXPECT_LT(a.size, a.expanded_size / 4);
  }
}

TEST(EmbeddedAssets, RootQueryAndUnknownPaths) {
  EXPECT_EQ(serve_asset(embedded_assets(), "/")->bytes,
            serve_asset(embedded_assets(), "/index.html")->bytes);
  // Query and fragment are cut off before the lookup.
  EXPECT_TRUE(serve_asset(embedded_assets(), "/assets/app.js?v=1#top").has_value());
  // The lookup is exact: it needs the leading slash, respects case, resolves no "..", and knows
  // neither directories nor a trailing slash.
  for (const char* p : {"/missing.js", "/assets/", "index.html", "/INDEX.HTML", "/../index.html",
                        "/.vite/manifest.json", "/assets/panel-1a2b.js/"}) {
    EXPECT_FALSE(serve_asset(embedded_assets(), p).has_value()) << p;
  }
}

TEST(EmbeddedAssets, CorruptOrMismatchedStreamsAreRefused) {
  const std::string text = "hello hello hello hello";
  // The buffer has the worst-case size. `n` goes in as its capacity and comes back as the length
  // of the packed stream.
  std::string packed(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  size_t n = packed.size();
  ASSERT_TRUE(BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &n,
                                    reinterpret_cast<uint8_t*>(packed.data())));
  const auto* data = reinterpret_cast<const uint8_t*>(packed.data());
  EXPECT_EQ(brotli_expand(data, n, text.size()), text);
  // The expected size must fit exactly. The text has 23 bytes, so both 22 and 24 are refused, as
  // is a stream cut in half.
  EXPECT_FALSE(brotli_expand(data, n, text.size() - 1));
  EXPECT_FALSE(brotli_expand(data, n, text.size() + 1));
  EXPECT_FALSE(brotli_expand(data, n / 2, text.size()));
  // The table entry is well formed and only its stream is cut, so serving must give no value and
  // not the part that could be expanded.
  const EmbeddedAsset broken[] = {{"/index.html", data, n / 2, text.size()}};
  EXPECT_FALSE(serve_asset(broken, "/index.html").has_value());
}

// The generator refuses a page whose modules name a module it does not have, relative
// ("./x.js" beside the importing module) or absolute ("/assets/x.js"), in any of the
// three quotes; a page whose references all resolve is embedded.
TEST(EmbeddedAssets, GeneratorRefusesAModuleThatNamesAMissingOne) {
  struct Case {
    const char* name;
    const char* index;
    const char* entry;
    const char* missing;  // nullptr: the page is embedded
  };
  // Each page gets the same two scripts, entry.js and chunk-x1.js, so a failing case has exactly
  // one reference that leads nowhere. "./chunk-gone.js" is reported as "/assets/chunk-gone.js"
  // because it is resolved against the directory of entry.js.
  const Case cases[] = {
      {"complete", R"(<script type="module" src="/assets/entry.js"></script>)",
       "import{a}from\"./chunk-x1.js\";const p=()=>import(`./chunk-x1.js`);", nullptr},
      {"missing entry", R"(<script type="module" src="/assets/entry-old.js"></script>)",
       "export const a=1;", "/assets/entry-old.js"},
      {"missing dynamic chunk", R"(<script type="module" src="/assets/entry.js"></script>)",
       "const p=()=>import(`./chunk-gone.js`);", "/assets/chunk-gone.js"},
      {"missing static import", R"(<script type="module" src="/assets/entry.js"></script>)",
       "import{a}from'./chunk-gone.js';", "/assets/chunk-gone.js"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempRoot root;
    root.write("page/index.html", c.index);
    root.write("page/assets/entry.js", c.entry);
    root.write("page/assets/chunk-x1.js", "export const a = 1;");
    const auto out = root.path() / "table.cpp";
    // Runs the real generator as a separate process, with the output file first and the page
    // directory second. Quoting keeps paths with spaces whole.
    const auto result = test_support::run_shell(
        test_support::shell_quote(VELDRA_EMBED_ASSETS) + " " +
        test_support::shell_quote(out.string()) + " " +
        test_support::shell_quote((root.path() / "page").string()));
    if (c.missing == nullptr) {
      EXPECT_EQ(result.code, 0) << result.err;
      EXPECT_NE(test_support::slurp(out).find("\"/assets/chunk-x1.js\""), std::string::npos);
    } else {
      EXPECT_NE(result.code, 0);
      EXPECT_NE(result.err.find(c.missing), std::string::npos) << result.err;
      // After a refusal no output file may exist, or a later build step could pick up an
      // incomplete table.
      EXPECT_FALSE(std::filesystem::exists(out));
    }
  }
}

// The type follows from the name alone, as none of these paths is in the embedded table.
TEST(EmbeddedAssets, ContentTypes) {
  EXPECT_EQ(content_type_for("/a.mjs"), "text/javascript");
  EXPECT_EQ(content_type_for("/a.css"), "text/css");
  EXPECT_EQ(content_type_for("/a.bin"), "application/octet-stream");
}

}  // namespace
}  // namespace veldra::shell
