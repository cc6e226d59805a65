#include "registry/manifest.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "platform/files.h"
#include "platform/paths.h"
#include "support/temp_root.h"

namespace veldra::registry {
namespace {
namespace fs = std::filesystem;
using veldra::test_support::TempRoot;

TEST(Manifest, MinimalManifestTakesDefaults) {
  auto m = parse_manifest(R"({"eid":"e","version":"1.0","name":{"default":"E"}})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->eid, "e");
  EXPECT_EQ(m->name.at("default"), "E");
  EXPECT_TRUE(m->description.empty());
  EXPECT_FALSE(m->platforms);
  EXPECT_FALSE(m->ui);
  EXPECT_FALSE(m->capabilities);
}

TEST(Manifest, FullManifestWithUnknownKeysEverywhere) {
  auto m = parse_manifest(R"({
    "eid": "demo", "version": "2.0.0", "author": "x",
    "name": {"en": "Demo", "zh-CN": "演示"},
    "description": {"default": "d"},
    "platforms": ["linux", "windows"],
    "ui": {"entry": "ui/index.js", "author": 1},
    "capabilities": {"provides": [
      {"id": "demo.echo", "lib": "echo", "abi": 4294967295, "platform": ["linux"], "author": []},
      ["demo.other", "other", 0]
    ], "author": {}}
  })");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->name.at("zh-CN"), "演示");
  EXPECT_EQ(m->platforms, (std::vector<std::string>{"linux", "windows"}));
  ASSERT_TRUE(m->ui);
  EXPECT_EQ(m->ui->entry, "ui/index.js");
  EXPECT_EQ(m->ui->sandbox, "shared");
  ASSERT_TRUE(m->capabilities);
  ASSERT_EQ(m->capabilities->provides.size(), 2u);
  EXPECT_EQ(m->capabilities->provides[0].abi, 4294967295u);
  EXPECT_EQ(m->capabilities->provides[0].platform, (std::vector<std::string>{"linux"}));
  EXPECT_EQ(m->capabilities->provides[1].lib, "other");
  EXPECT_FALSE(m->capabilities->provides[1].platform);
}

TEST(Manifest, NullAndEmptyForms) {
  auto nulls = parse_manifest(
      R"({"eid":"e","version":"1","name":{},"platforms":null,"ui":null,"capabilities":null})");
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_FALSE(nulls->platforms);
  EXPECT_FALSE(nulls->ui);
  EXPECT_FALSE(nulls->capabilities);

  auto empties = parse_manifest(
      R"({"eid":"e","version":"1","name":{},"platforms":[],"ui":{"entry":"a.js","sandbox":"iframe"},"capabilities":{}})");
  ASSERT_TRUE(empties) << empties.error();
  EXPECT_TRUE(empties->platforms && empties->platforms->empty());
  EXPECT_EQ(empties->ui->sandbox, "iframe");
  ASSERT_TRUE(empties->capabilities);
  EXPECT_TRUE(empties->capabilities->provides.empty());
}

TEST(Manifest, RefusedManifests) {
  struct Case {
    const char* text;
    const char* error;  // the start of the message
  };
  const std::string head = R"({"eid":"e","version":"1","name":{})";
  const Case cases[] = {
      {R"({"eid":"e","version":"1","name":"Demo"})",
       "invalid type: string \"Demo\", expected a map"},
      {R"({"eid":"e","name":{}})", "missing field `version`"},
      {R"({"version":"1","name":{}})", "missing field `eid`"},
      {R"({"eid":"e","version":"1"})", "missing field `name`"},
      {R"({"eid":"e","version":"1","name":{},"description":null})",
       "invalid type: null, expected a map"},
      {R"({"eid":"e","version":"1","name":{},"ui":{"entry":"a","sandbox":null}})",
       "invalid type: null, expected a string"},
      {R"({"eid":"e","version":"1","name":{},"ui":{}})", "missing field `entry`"},
      {R"({"eid":"e","version":"1","name":{},"capabilities":{"provides":null}})",
       "invalid type: null, expected a sequence"},
      {R"({"eid":"e","version":"1","name":{},"capabilities":{"provides":[{"id":"c","lib":"l"}]}})",
       "missing field `abi`"},
      {R"({"eid":"e","version":"1","name":{},"capabilities":{"provides":[{"id":"c","lib":"l","abi":-1}]}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"eid":"e","version":"1","name":{},"capabilities":{"provides":[{"id":"c","lib":"l","abi":1.5}]}})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"eid":"e","version":"1","name":{},"capabilities":{"provides":[{"id":"c","lib":"l","abi":4294967296}]}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"eid":"e","eid":"f","version":"1","name":{}})", "duplicate field `eid`"},
      {R"({"eid":"e","version":"1","name":{}} {})", "syntax error"},
      {R"({"eid":"e","version":1,"name":{}})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto m = parse_manifest(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().rfind(c.error, 0), 0u) << c.text << "\n -> " << m.error();
    EXPECT_NE(m.error().find(" at line 1 column "), std::string::npos) << m.error();
  }
}

TEST(PathSegment, CheckAndQuotedForm) {
  for (const char* good : {"a", "a..b", "..a", "...", "a.b-c_d", "é"}) {
    EXPECT_TRUE(check_path_segment("eid", good)) << good;
  }
  struct Case {
    std::string value;
    std::string message;
  };
  const Case bad[] = {
      {"", R"(invalid eid: "")"},         {".", R"(invalid eid: ".")"},
      {"..", R"(invalid eid: "..")"},     {"a/b", R"(invalid eid: "a/b")"},
      {"a\\b", R"(invalid eid: "a\\b")"}, {"/", R"(invalid eid: "/")"},
  };
  for (const auto& c : bad) {
    auto r = check_path_segment("eid", c.value);
    ASSERT_FALSE(r) << c.value;
    EXPECT_EQ(r.error(), c.message);
  }
  // Names that would reach another file through a NUL, spoof a line or a terminal, hide
  // behind blanks, or pass for the installer's own directories.
  const Case hostile[] = {
      {std::string("config.json\0", 12), R"(invalid eid: "config.json\0")"},
      {"a\nb", R"(invalid eid: "a\nb")"},
      {"a\tb", R"(invalid eid: "a\tb")"},
      {"\x1b[2J", R"(invalid eid: "\u{1b}[2J")"},
      {"a\x7f", R"(invalid eid: "a\u{7f}")"},
      {"a\u0085", R"(invalid eid: "a\u{85}")"},
      {"bad\xff", "invalid eid: \"bad\xEF\xBF\xBD\""},
      {" x", R"(invalid eid: " x")"},
      {"x ", R"(invalid eid: "x ")"},
      {"x\u00a0", "invalid eid: \"x\u00a0\""},
      {"\u3000x", "invalid eid: \"\u3000x\""},
      {".staging-1-0", R"(invalid eid: ".staging-1-0")"},
      {".staging-1700000000-12", R"(invalid eid: ".staging-1700000000-12")"},
      {"x.bak-1", R"(invalid eid: "x.bak-1")"},
      {"a.b.bak-0017", R"(invalid eid: "a.b.bak-0017")"},
  };
  for (const auto& c : hostile) {
    auto r = check_path_segment("eid", c.value);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
  // Look-alikes of the leftover names are ordinary names.
  for (const char* good : {".staging-1", ".staging-a-1", "x.bak-", "x.bak-1a", ".bak-1", "a b"})
    EXPECT_TRUE(check_path_segment("eid", good)) << good;
  EXPECT_EQ(check_path_segment("target", "x/y").error(), R"(invalid target: "x/y")");
  EXPECT_EQ(quoted("say \"hi\"\n\t\r\\"), R"("say \"hi\"\n\t\r\\")");
  EXPECT_EQ(quoted(std::string("a\0b\x01\x7f", 5)), R"("a\0b\u{1}\u{7f}")");
  EXPECT_EQ(quoted("\xC2\x85"), R"("\u{85}")");
  EXPECT_EQ(quoted("ü\xFF"), "\"ü\xEF\xBF\xBD\"");
}

TEST(PathSegment, PlatformMatching) {
  using List = std::optional<std::vector<std::string>>;
  EXPECT_TRUE(platform_matches(List{}));
  EXPECT_TRUE(platform_matches(List{std::vector<std::string>{}}));
  EXPECT_TRUE(platform_matches(List{{"windows", "linux"}}));
  const std::string other = platform::kPlatformName == "linux" ? "windows" : "linux";
  EXPECT_FALSE(platform_matches(List{{other}}));
  EXPECT_FALSE(platform_matches(List{{"Linux", "linux ", "Windows", "windows "}}));
}

TEST(OpkMeta, ParseChecksOnlyEidAndVersion) {
  auto ok = parse_opk_meta(R"({"eid":"e","version":"1.0-beta","extra":[]})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->version, "1.0-beta");
  for (const char* version : {R"("../1")", R"("1\n2")", R"(" 1")", R"("1\u0000")"}) {
    auto refused = parse_opk_meta(fmt::format(R"({{"eid":"e","version":{}}})", version));
    ASSERT_FALSE(refused) << version;
    EXPECT_TRUE(refused.error().starts_with("invalid version in meta.json: ")) << refused.error();
  }
  EXPECT_EQ(parse_opk_meta(R"({"eid":"e\u0000","version":"1"})").error(),
            R"(invalid eid in meta.json: "e\0")");
  // Lacking `name` is fine here, while the manifest reader refuses it.
  EXPECT_FALSE(parse_manifest(R"({"eid":"e","version":"1"})"));

  auto no_version = parse_opk_meta(R"({"eid":"e"})");
  ASSERT_FALSE(no_version);
  EXPECT_EQ(no_version.error(), "parse meta.json: missing field `version` at line 1 column 11");
  auto bad_eid = parse_opk_meta(R"({"eid":"../x","version":"1"})");
  ASSERT_FALSE(bad_eid);
  EXPECT_EQ(bad_eid.error(), R"(invalid eid in meta.json: "../x")");
  EXPECT_EQ(parse_opk_meta(R"({"eid":"","version":"1"})").error(),
            R"(invalid eid in meta.json: "")");
}

}  // namespace
}  // namespace veldra::registry
