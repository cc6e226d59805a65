/*
 * Lays out extension directories and storage files in a temporary root, runs discovery and the
 * storage calls on them, and compares the outcome with exact records, error texts and log lines.
 * The calls take no root argument, so a fixture's TempRoot has to exist before the first of them.
 * Discovery also opens a fresh log inside that root, because the warnings about skipped
 * directories can be seen only there. Storage needs no log and checks which names may be read or
 * written. The last test drives both halves through the command table, where results and errors
 * arrive as JSON and text.
 */
#include "commands/module_commands.h"
#include "registry/registry.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "commands/command_table.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "support/temp_root.h"

namespace veldra::registry {
namespace {
namespace fs = std::filesystem;
using veldra::test_support::TempRoot;

// `extra` is pasted as it stands before the closing brace, so it must start with a comma. With eid
// "a" and extra `,"platforms":[]` the result is
// `{"eid":"a","version":"1.0.0","name":{"default":"a"},"platforms":[]}`. The eid doubles as the
// default name, and the doubled braces are how fmt writes a literal one.
std::string meta(std::string_view eid, std::string_view extra = "") {
  return fmt::format(R"({{"eid":"{}","version":"1.0.0","name":{{"default":"{}"}}{}}})", eid, eid,
                     extra);
}

// This host's library of `lib` inside an extension, e.g. "native/linux-x86_64/echo.so".
std::string native_lib(std::string_view lib) {
  // Plain slashes are enough here, as the result serves as a relative name for the files a test
  // lays out. The pattern puts no dot before the suffix, so kLibSuffix has to bring its own.
  return fmt::format("native/{}/{}{}", platform::kNativeDir, lib, platform::kLibSuffix);
}
// The same under the extension folder `dir`, as the registry spells the path.
fs::path native_lib_in(const fs::path& dir, std::string_view lib) {
  // Joined part by part so that the separators match the paths in records and log lines. Name and
  // suffix are formatted as one string first, because another `/` would put a separator between
  // them.
  return dir / "native" / platform::kNativeDir / fmt::format("{}{}", lib, platform::kLibSuffix);
}
// A platform name other than this host's.
constexpr std::string_view kOtherPlatform = platform::kPlatformName == "linux" ? "windows" : "linux";

// A data root with a fresh log file, and helpers to lay out extension directories.
class Discovery : public ::testing::Test {
 protected:
  // The reset comes first so that no log state from an earlier test remains. Level trace keeps
  // even the least important lines, which the tests that expect silence depend on.
  void SetUp() override {
    log::reset_for_tests();
    log::open(log::Level::trace, root_.path() / "logs");
  }
  // TearDown runs before the members are destroyed, so the log is reset while its directory still
  // exists.
  void TearDown() override { log::reset_for_tests(); }

  // Only computes the path. The directory appears when a test writes below it, and the missing
  // root test depends on that.
  fs::path ext_root() const { return root_.path() / "extensions"; }
  fs::path dir(std::string_view name) const { return ext_root() / name; }
  // Messages spell paths in their display form, so expected texts must be built with the same
  // function.
  std::string shown(std::string_view name) const { return platform::display(dir(name)); }
  // `rel` is appended as text below "extensions/", so it must be relative. Missing parent
  // directories come into being with the write, since no helper here creates them.
  void file(const std::string& rel, std::string_view content) const {
    root_.write("extensions/" + rel, content);
  }
  // An extension directory with a manifest and any further files.
  void extension(const std::string& name, const std::string& manifest,
                 std::initializer_list<std::pair<std::string, std::string>> files = {}) const {
    // `name` is only the directory. The eid comes from the manifest, and several tests make the
    // two differ on purpose.
    file(name + "/meta.json", manifest);
    for (const auto& [rel, content] : files) file(name + "/" + rel, content);
  }
  // Gives an empty string both when no log is open and when the file cannot be read, so such a
  // failure shows up as missing messages in the comparing test.
  std::string log_text() const {
    auto path = log::current_path();
    return path ? platform::read_file(*path).value_or("") : "";
  }
  // Log lines after the "| <level> | app # " part.
  std::vector<std::string> log_messages() const {
    // Reduces a line to its level letter and its text: one that ends in ` | W | app # extensions:
    // x` becomes `W extensions: x`. Time stamps vanish this way, so whole lists can be compared.
    // Lines without ` # ` are left out.
    std::vector<std::string> out;
    std::string text = log_text();
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      // A last line without a newline gives npos, and then the rest of the text is taken.
      std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      size_t at = line.find(" # ");
      if (at != std::string::npos)
        out.push_back(line.substr(line.find(" | ") + 3, 1) + " " + line.substr(at + 3));
      // Without this break, npos + 1 would wrap to 0 and the loop would start over at the first
      // line.
      if (end == std::string::npos) break;
      pos = end + 1;
    }
    return out;
  }
  // Calls discover() and not load_registry(), so the log holds no closing count line and tests can
  // compare the warnings alone. A function that returns a value cannot use ASSERT, hence EXPECT
  // and an empty registry on failure. The streamed error text is evaluated only when the check
  // fails.
  Registry discover_ok() {
    auto r = discover();
    EXPECT_TRUE(r) << r.error().message();
    return r ? std::move(*r) : Registry{};
  }
  // Keeps registry order and duplicates, so one comparison checks sorting and count together.
  std::vector<std::string> eids(const Registry& r) const {
    std::vector<std::string> out;
    for (const auto& s : r.summaries()) out.push_back(s.eid);
    return out;
  }

  // GoogleTest builds a new fixture object for each test, so no test sees the files of another.
  TempRoot root_;
};

// load_registry turns the failure into an empty registry that still knows its root. The order of
// the two lines matters too: first the error, then the count of 0.
TEST_F(Discovery, MissingRootStartsEmptyAndLogsBothLines) {
  Registry r = load_registry();
  EXPECT_EQ(r.size(), 0u);
  EXPECT_EQ(r.root(), ext_root());
  EXPECT_FALSE(fs::exists(ext_root())) << "discovery never creates the root";
  const std::string missing =
      "extensions root `" + platform::display(ext_root()) + "` does not exist";
  EXPECT_EQ(log_messages(), (std::vector<std::string>{"E extension discovery: " + missing +
                                                          ". Starting with empty registry.",
                                                      "I discovered 0 extension(s)"}));
}

// The root exists but is a regular file, so listing it fails with ENOTDIR. Unlike load_registry,
// discover() hands the error to its caller.
TEST_F(Discovery, RootThatCannotBeListed) {
  root_.write("extensions", "not a directory");
  auto r = discover();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to read extensions root `" +
                                     platform::display(ext_root()) +
                                     "`: " + platform::system_error_text(ENOTDIR));
}

// The directory is "demo-dir" and the eid "demo": lookup goes by eid, while the paths in the
// record start from the directory.
TEST_F(Discovery, GoodExtensionBecomesAFullRecord) {
  // The inner text goes through fmt for the platform name, so its braces are doubled as well.
  // meta() receives it as an argument and does not format it a second time.
  extension("demo-dir", meta("demo", fmt::format(R"(,"description":{{"en":"D"}},"platforms":["{}"],
              "ui":{{"entry":"ui/index.js","sandbox":"shared"}},
              "capabilities":{{"provides":[{{"id":"demo.echo","lib":"echo","abi":3}}]}})",
                                               platform::kPlatformName)),
            {{"ui/index.js", "export default {};"},
             {"icon.svg", "<svg>ü</svg>"},
             {native_lib("echo"), "ELF?"}});
  Registry r = load_registry();
  ASSERT_EQ(r.size(), 1u);
  auto rec = r.find_extension("demo");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->version, "1.0.0");
  EXPECT_EQ(rec->icon, "<svg>ü</svg>");
  EXPECT_EQ(rec->ui_entry, dir("demo-dir") / "ui/index.js");
  EXPECT_TRUE(rec->has_ui);
  EXPECT_TRUE(rec->has_native);
  ASSERT_EQ(rec->capabilities.size(), 1u);
  EXPECT_EQ(
      rec->capabilities[0],
      (CapabilityLib{"demo.echo", native_lib_in(dir("demo-dir"), "echo"), 3}));
  // Comparing the dumped string fixes the key order as well as the values. The summary carries no
  // file paths and no capability list, just the two flags has_ui and has_native.
  EXPECT_EQ(
      to_json(summarize(*rec)).dump(),
      R"({"eid":"demo","version":"1.0.0","name":{"default":"demo"},"description":{"en":"D"},)"
      R"("icon":"<svg>ü</svg>","has_ui":true,"has_native":true,"sandbox":"shared","platforms":[")" +
          std::string(platform::kPlatformName) + "\"]}");
  EXPECT_EQ(log_messages(), std::vector<std::string>{"I discovered 1 extension(s)"});
}

// Things that are plainly no extension are passed over without a warning: a loose file, a
// directory without meta.json even if it has an icon, and a link that leads nowhere.
TEST_F(Discovery, SilentSkips) {
  file("loose-file", "x");
  fs::create_directories(dir("no-meta"));
  file("no-meta/icon.svg", "<svg/>");
  extension("real", meta("linked"));
  std::error_code ec;
  // This first link also finds out whether links can be made at all. The second is tried only if
  // it worked, and `ec` then holds the outcome of the last attempt.
  fs::create_symlink(ext_root() / "nowhere", dir("dangling"), ec);
  if (!ec) fs::create_symlink(dir("real"), dir("link-to-real"), ec);
#ifndef _WIN32
  ASSERT_FALSE(ec) << ec.message();
#endif
  // (Windows: symbolic links need a privilege, and Wine has none to make.)
  const bool links = !ec;
  Registry r = discover_ok();
  // The linked directory is followed like any other: two records of the same eid.
  EXPECT_EQ(eids(r), links ? (std::vector<std::string>{"linked", "linked"})
                           : (std::vector<std::string>{"linked"}));
  EXPECT_TRUE(log_messages().empty()) << log_text();
}

// All broken directories lie in one root and a single discovery run meets them together, so the
// test also shows that a bad extension does not stop the others from loading.
TEST_F(Discovery, EverySkipLogsOneWarning) {
  struct Case {
    std::string name;
    // Layouts are stored as functions that capture by reference, so they have to run while
    // `bad_utf8` and the fixture are alive.
    std::function<void()> lay_out;
    std::string message;
  };
  // 0xC3 opens a two-byte sequence, but 0x28 is not in the range 0x80 to 0xBF that a second byte
  // needs, so the pair is invalid UTF-8.
  const std::string bad_utf8 = "\xC3\x28";
  // `name` must equal the directory that `lay_out` creates, since the expected line is built from
  // it. Column 25 in the unparsable case is the closing brace: `{"eid":"u","version":"1"}` has 25
  // characters, and the field is known to be missing only at the end of the object.
  const std::vector<Case> cases = {
      {"meta-dir", [&] { fs::create_directories(dir("meta-dir/meta.json")); },
       "failed to read `" + platform::display(dir("meta-dir") / "meta.json") +
           "`: " + platform::system_error_text(EISDIR)},
      {"meta-utf8", [&] { extension("meta-utf8", meta("m", R"(,"x":")" + bad_utf8 + "\"")); },
       "failed to read `" + platform::display(dir("meta-utf8") / "meta.json") +
           "`: stream did not contain valid UTF-8"},
      {"unparsable", [&] { extension("unparsable", R"({"eid":"u","version":"1"})"); },
       "failed to parse manifest `" + platform::display(dir("unparsable") / "meta.json") +
           "`: missing field `name` at line 1 column 25"},
      {"other-only",
       [&] {
         // Names are matched exactly: "Linux" and "Windows" with a capital do not stand for
         // "linux" and "windows", so the list has no entry for this host. The message repeats the
         // declared names in their own spelling.
         extension("other-only", meta("w", fmt::format(R"(,"platforms":["{}","Linux","Windows"])",
                                                       kOtherPlatform)));
       },
       fmt::format(R"(extension `w` does not support platform `{}` (declared: ["{}", "Linux", "Windows"]))",
                   platform::kPlatformName, kOtherPlatform)},
      {"no-page", [&] { extension("no-page", meta("p", R"(,"ui":{"entry":"ui/gone.js"})")); },
       "extension `p` declared ui.entry `" + platform::display(dir("no-page") / "ui/gone.js") +
           "` which does not exist on disk"},
      {"page-outside",
       [&] {
         // The entry leads to a file that does exist, one level above the extension. It is refused
         // for lying outside, with the same message as a missing page.
         extension("page-outside", meta("o", R"(,"ui":{"entry":"../shared.js"})"));
         file("shared.js", "export default {};");
       },
       "extension `o` declared ui.entry `" +
           platform::display(dir("page-outside") / "../shared.js") +
           "` which does not exist on disk"},
      {"bad-icon",
       [&] {
         // An icon that cannot be decoded drops the whole extension, whereas an extension without
         // any icon loads normally.
         extension("bad-icon", meta("i"), {{"icon.svg", "<svg>" + bad_utf8 + "</svg>"}});
       },
       "failed to read `" + platform::display(dir("bad-icon") / "icon.svg") +
           "`: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) c.lay_out();
  extension("fine", meta("fine"));
  Registry r = discover_ok();
  EXPECT_EQ(eids(r), std::vector<std::string>{"fine"});
  auto messages = log_messages();
  // Each expected line must occur exactly once. Together with the comparison of the totals below,
  // this rules out extra warnings, including one about "fine".
  for (const auto& c : cases) {
    const std::string line = "W extensions: skipping " + shown(c.name) + ": " + c.message;
    EXPECT_EQ(std::count(messages.begin(), messages.end(), line), 1) << line << "\n" << log_text();
  }
  EXPECT_EQ(messages.size(), cases.size());
}

// An empty or null platform list means no restriction, a null `ui` counts as no page, and the
// sandbox is then "shared". A page file of zero bytes still counts as existing.
TEST_F(Discovery, PlatformsAndPages) {
  extension("empty-platforms", meta("a", R"(,"platforms":[])"));
  extension("null-platforms", meta("b", R"(,"platforms":null,"ui":null)"));
  extension("iframe", meta("c", R"(,"ui":{"entry":"p.js","sandbox":"iframe"})"), {{"p.js", ""}});
  Registry r = discover_ok();
  // The order is by eid, so indexes 0, 1 and 2 are a, b and c. By directory name "iframe" (c)
  // would come before "null-platforms" (b).
  auto list = r.summaries();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_TRUE(list[0].platforms.empty());
  EXPECT_FALSE(list[1].has_ui);
  EXPECT_EQ(list[1].sandbox, "shared");
  EXPECT_FALSE(r.find_extension("b")->ui_entry);
  EXPECT_EQ(list[2].sandbox, "iframe");
  EXPECT_FALSE(list[2].icon);
}

TEST_F(Discovery, CapabilitiesForThisHostWhoseLibraryExists) {
  // Four capabilities with four outcomes: no library on disk, accepted, meant for another
  // platform, and a library name with path parts. "c.here" names both windows and linux so that it
  // is accepted on either host.
  const std::string two = R"(,"capabilities":{"provides":[
      {"id":"c.gone","lib":"gone","abi":1},
      {"id":"c.here","lib":"here","abi":2,"platform":["windows","linux"]},
      {"id":"c.mac","lib":"mac","abi":3,"platform":["macos"]},
      {"id":"c.escape","lib":"../../../x","abi":4}]})";
  extension("two", meta("two", two),
            {{native_lib("here"), ""}, {"native/macos/mac.so", ""}});
  // Its only capability has no library, yet the extension stays registered and merely loses
  // has_native.
  extension("one",
            meta("one", R"(,"capabilities":{"provides":[{"id":"c.gone","lib":"gone","abi":1}]})"));
  // The library does exist in this host's directory, so nothing but the platform list can be the
  // reason for dropping the capability.
  extension(
      "mac",
      meta(
          "mac",
          R"(,"capabilities":{"provides":[{"id":"c.mac","lib":"mac","abi":1,"platform":["macos"]}]})"),
      {{native_lib("mac"), ""}});
  Registry r = discover_ok();
  ASSERT_EQ(r.size(), 3u);
  auto two_rec = r.find_extension("two");
  EXPECT_TRUE(two_rec->has_native);
  ASSERT_EQ(two_rec->capabilities.size(), 1u);
  EXPECT_EQ(two_rec->capabilities[0].id, "c.here");
  EXPECT_EQ(two_rec->capabilities[0].abi, 2u);
  EXPECT_FALSE(r.find_extension("one")->has_native);
  EXPECT_FALSE(r.find_extension("mac")->has_native);
  auto messages = log_messages();
  // Both extensions declare the same capability id, and each gets its own warning with its own
  // path.
  for (const char* eid : {"two", "one"}) {
    const std::string line =
        fmt::format("W extensions: {}: capability `c.gone` lib not found at {}", eid,
                    platform::display(native_lib_in(dir(eid), "gone")));
    EXPECT_EQ(std::count(messages.begin(), messages.end(), line), 1) << line << "\n" << log_text();
  }
  // The name is refused for its form, with a message different from the one for a library that is
  // not found.
  EXPECT_EQ(
      std::count(
          messages.begin(), messages.end(),
          R"(W extensions: two: capability `c.escape` lib "../../../x" is not a plain file name)"),
      1)
      << log_text();
  // The raw text is searched and not just the parsed messages, so a mention at any level, down to
  // trace, would fail the test.
  EXPECT_EQ(log_text().find("c.mac"), std::string::npos)
      << "a capability for another platform is dropped silently";
}

// Directory names are chosen so that their order differs from the eid order. Bytes decide: "B"
// (0x42) comes before the small letters, "x" before its extension "xy", and "é", which starts with
// 0xC3 in UTF-8, after all of ASCII.
TEST_F(Discovery, SortedByEidBytesWithDuplicatesKept) {
  extension("b", meta("z"));
  extension("a", meta("y"));
  extension("c", meta("x"));
  extension("d", meta("B"));
  extension("e", meta("é"));
  extension("f", meta("xy"));
  // The version "one" tells this record from the other "y", which has "1.0.0". An empty name
  // object is accepted.
  extension("dup1", R"({"eid":"y","version":"one","name":{}})");
  Registry r = discover_ok();
  EXPECT_EQ(eids(r), (std::vector<std::string>{"B", "x", "xy", "y", "y", "z", "é"}));
  // The lookup finds the first of the two in registry order.
  auto first = r.read([](const auto& records) { return records[3].version; });
  // B, x and xy take the places 0 to 2, so record 3 is the first "y". The test does not fix which
  // of the two that is, but lookup and registry order must agree.
  EXPECT_EQ(r.find_extension("y")->version, first);
  // Lookup is case-sensitive: "Y" is not found although "y" is there twice.
  auto missing = r.find_extension("Y");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no extension registered with id `Y`");
}

// Two name forms count as leftovers: ".staging-" with two numbers, and the eid followed by ".bak-"
// and a number. The "e" that remains comes from "f.bak-1700000000", and "g" from the staging name
// whose first part is no number.
TEST_F(Discovery, InstallLeftoversAreSkipped) {
  extension(".staging-1700000000-0", meta("e"));
  extension("e.bak-1700000000", meta("e"));
  extension("f.bak-1700000000", meta("e"));  // not a backup of the eid it carries
  extension(".staging-x-1", meta("g"));
  Registry r = discover_ok();
  EXPECT_EQ(eids(r), (std::vector<std::string>{"e", "g"}));
  EXPECT_EQ(r.find_extension("e")->ui_entry, std::nullopt);
  EXPECT_TRUE(is_install_leftover(dir(".staging-1700000000-0")));
  // This directory and the "f.bak-" one hold the same manifest and differ only before ".bak-", so
  // the answer depends on comparing that part with the eid inside.
  EXPECT_TRUE(is_install_leftover(dir("e.bak-1700000000")));
  EXPECT_FALSE(is_install_leftover(dir("f.bak-1700000000")));
  EXPECT_FALSE(is_install_leftover(dir(".staging-x-1")));
  EXPECT_FALSE(is_install_leftover(dir("e.bak-")));
}

// The caller passes only an eid, and the path comes from the record. For "q", which has no page,
// the error is the one for a missing page with an empty path in it.
TEST_F(Discovery, BundleReadsOnlyTheRecordedPage) {
  extension("p", meta("p", R"(,"ui":{"entry":"main.js"})"), {{"main.js", "export default 1;"}});
  extension("q", meta("q"));
  Registry r = discover_ok();
  auto text = read_extension_bundle(r, "p");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "export default 1;");
  EXPECT_EQ(read_extension_bundle(r, "q").error(),
            "extension `q` declared ui.entry `` which does not exist on disk");
  EXPECT_EQ(read_extension_bundle(r, "zz").error(), "no extension registered with id `zz`");
  // The record still names the page after its removal. The read goes to the disk again, so it
  // fails with ENOENT and does not return the text read before.
  fs::remove(dir("p") / "main.js");
  EXPECT_EQ(read_extension_bundle(r, "p").error(), "failed to read `" +
                                                       platform::display(dir("p") / "main.js") +
                                                       "`: " + platform::system_error_text(ENOENT));
}

// Storage: rel path rules for reading and writing.
class Storage : public ::testing::Test {
 protected:
  // Each eid has its own directory under "storages". This only builds the path and creates
  // nothing.
  fs::path store(std::string_view eid) const { return root_.path() / "storages" / eid; }
  TempRoot root_;
};

TEST_F(Storage, RoundTripAndMissingFile) {
  // A file never written is a success without a value, so the outer result and the inner optional
  // are checked one after the other.
  auto never = read_extension_storage("e", "state.json");
  ASSERT_TRUE(never) << never.error();
  EXPECT_FALSE(*never);
  ASSERT_TRUE(write_extension_storage("e", "state.json", "abc"));
  EXPECT_EQ(read_extension_storage("e", "state.json").value(), "abc");
  // The write creates the missing parent directories itself.
  ASSERT_TRUE(write_extension_storage("e", "a/b/c.json", "{}"));
  EXPECT_TRUE(fs::is_directory(store("e") / "a" / "b"));
  EXPECT_EQ(root_.read("storages/e/a/b/c.json"), "{}");
  // Backslashes separate parts as slashes do; doubled separators are fine for reading.
  EXPECT_EQ(read_extension_storage("e", "a\\b/c.json").value(), "{}");
  EXPECT_EQ(read_extension_storage("e", "a//b/c.json").value(), "{}");
  // An empty file is not a missing one: an optional without a value would not compare equal to "".
  ASSERT_TRUE(write_extension_storage("e", "state.json", ""));
  EXPECT_EQ(read_extension_storage("e", "state.json").value(), "");
}

// Reading is more lenient than writing: empty parts as in "a//b" or "a/" pass for a read and are
// refused for a write. A ".." part is refused by both, though with different texts.
TEST_F(Storage, PathRules) {
  struct Case {
    std::string eid;
    std::string rel;
    std::string read_error;   // empty: accepted
    std::string write_error;  // empty: accepted
  };
  // Only a whole part equal to ".." is refused, so "..a/.b" is fine. A colon is refused anywhere,
  // and so is a leading separator of either kind.
  const Case cases[] = {
      {"e", "../config.json", "rel_path must not contain `..`: ../config.json",
       "invalid rel_path: ../config.json"},
      {"e", "a/../../x", "rel_path must not contain `..`: a/../../x",
       "invalid rel_path: a/../../x"},
      {"e", "a\\..\\x", "rel_path must not contain `..`: a\\..\\x", "invalid rel_path: a\\..\\x"},
      {"e", "a//b", "", "invalid rel_path: a//b"},
      {"e", "a/", "", "invalid rel_path: a/"},
      {"e", "", "invalid rel_path: ", "invalid rel_path: "},
      {"e", "/etc/passwd", "invalid rel_path: /etc/passwd", "invalid rel_path: /etc/passwd"},
      {"e", "\\x", "invalid rel_path: \\x", "invalid rel_path: \\x"},
      {"e", "c:x", "invalid rel_path: c:x", "invalid rel_path: c:x"},
      {"e", "a/b:c", "invalid rel_path: a/b:c", "invalid rel_path: a/b:c"},
      {"e", "..a/.b", "", ""},
      {"a/b", "x", "invalid eid: a/b", "invalid eid: a/b"},
      {"a\\b", "x", "invalid eid: a\\b", "invalid eid: a\\b"},
      {"..", "x", "invalid eid: ..", "invalid eid: .."},
      {".", "x", "invalid eid: .", "invalid eid: ."},
      {"", "x", "invalid eid: ", "invalid eid: "},
  };
  // The write goes first, but a refused one leaves nothing behind. The reads of "a//b" and "a/"
  // therefore succeed without finding a file.
  for (const auto& c : cases) {
    auto w = write_extension_storage(c.eid, c.rel, "w");
    if (c.write_error.empty()) {
      EXPECT_TRUE(w) << c.eid << " " << c.rel << ": " << w.error();
    } else {
      ASSERT_FALSE(w) << c.eid << " " << c.rel;
      EXPECT_EQ(w.error(), c.write_error);
    }
    auto r = read_extension_storage(c.eid, c.rel);
    if (c.read_error.empty()) {
      EXPECT_TRUE(r) << c.eid << " " << c.rel << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.eid << " " << c.rel;
      EXPECT_EQ(r.error(), c.read_error);
    }
  }
  // From storages/e the name "../config.json" would end up as storages/config.json. Neither that
  // file nor one in the root may have appeared.
  EXPECT_FALSE(fs::exists(root_.path() / "config.json"));
  EXPECT_FALSE(fs::exists(root_.path() / "storages" / "config.json"));
}

// A NUL ends the path the system sees: an eid "config.json\0" named the storage directory
// but reached the file storages/config.json. Such names never get that far.
TEST_F(Storage, ControlCharactersInNamesNeverReachTheFileSystem) {
  // This is the file that an eid cut off at its NUL would reach, so its content shows whether any
  // call got there.
  root_.write("storages/config.json", "secret");
  ASSERT_TRUE(write_extension_storage("e", "state.json", "mine"));
  struct Case {
    std::string eid, rel, error;
  };
  const Case cases[] = {
      {std::string("config.json\0", 12), "", "invalid eid: config.json\\0"},
      {std::string("config.json\0", 12), "x", "invalid eid: config.json\\0"},
      {std::string("e\0/../..", 8), "config.json", "invalid eid: e\\0/../.."},
      {"e\n", "state.json", "invalid eid: e\\n"},
      {" e", "state.json", "invalid eid:  e"},
      {"x.bak-1", "state.json", "invalid eid: x.bak-1"},
      {"e", std::string("state.json\0.txt", 15), "invalid rel_path: state.json\\0.txt"},
      {"e", "a\x1b[2Jb", "invalid rel_path: a\\u{1b}[2Jb"},
  };
  for (const auto& c : cases) {
    auto r = read_extension_storage(c.eid, c.rel);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
    // An empty rel is replaced by "x", so the write has to fail because of the eid and not because
    // of the empty path.
    auto w = write_extension_storage(c.eid, c.rel.empty() ? "x" : c.rel, "overwritten");
    ASSERT_FALSE(w) << c.error;
  }
  EXPECT_EQ(root_.read("storages/config.json"), "secret");
  EXPECT_EQ(root_.read("storages/e/state.json"), "mine");
}

// The names themselves obey the path rules here. Only following the links on disk shows that the
// target is outside the extension's own directory.
TEST_F(Storage, SymbolicLinksLeadingOutAreRefused) {
  const fs::path outside = root_.path() / "outside";
  fs::create_directories(outside);
  platform::write_file_atomic(outside / "secret.txt", "secret").value();
  fs::create_directories(store("e") / "inner");
  std::error_code ec;
  fs::create_directory_symlink(outside, store("e") / "out-dir", ec);
#ifdef _WIN32
  // Symbolic links need a privilege on Windows, and Wine has none to make.
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
#endif
  ASSERT_FALSE(ec) << ec.message();
  fs::create_symlink(outside / "secret.txt", store("e") / "out-file");
  // The target does not exist yet. Writing through this link would create it outside, so a
  // dangling link has to be refused as well.
  fs::create_symlink(outside / "not-yet.txt", store("e") / "dangling");
  fs::create_symlink(store("e") / "inner", store("e") / "in-dir");
  // Covers an existing and a new file behind a linked directory, a linked file, a dangling link
  // and a backslash path. The error repeats the name as it was given.
  for (const char* rel :
       {"out-dir/secret.txt", "out-dir/new.txt", "out-file", "dangling", "out-dir\\x"}) {
    EXPECT_EQ(write_extension_storage("e", rel, "overwritten").error(),
              std::string("invalid rel_path: ") + rel);
    EXPECT_EQ(read_extension_storage("e", rel).error(), std::string("invalid rel_path: ") + rel);
  }
  EXPECT_EQ(root_.read("outside/secret.txt"), "secret");
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
  EXPECT_FALSE(fs::exists(outside / "not-yet.txt"));
  // A link that stays inside the extension's storage is fine.
  ASSERT_TRUE(write_extension_storage("e", "in-dir/ok.txt", "ok"));
  EXPECT_EQ(root_.read("storages/e/inner/ok.txt"), "ok");
  // Another extension's storage is outside too.
  fs::create_directories(store("f"));
  // inner/ok.txt exists in the storage of "e" by now, so the refusal cannot come from a missing
  // file.
  fs::create_symlink(store("e"), store("f") / "peek");
  EXPECT_EQ(read_extension_storage("f", "peek/inner/ok.txt").error(),
            "invalid rel_path: peek/inner/ok.txt");
}

TEST_F(Storage, FailedWritesKeepThePreviousContent) {
  ASSERT_TRUE(write_extension_storage("e", "s.json", "old"));
  {
    // The fault lasts as long as this object, so the inner scope ends it before the file is read
    // again.
    platform::WriteFaultInjection fault([](const fs::path&) { return ENOSPC; });
    auto w = write_extension_storage("e", "s.json", "new");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), "write " + platform::display(store("e") / "s.json") + ": " +
                             platform::system_error_text(ENOSPC));
  }
  EXPECT_EQ(read_extension_storage("e", "s.json").value(), "old");
  // The name list shows that the failed write left no temporary file beside the old one.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(store("e")))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"s.json"});

  // A regular file stands where a directory is needed, so the write already fails while creating
  // parents. The check below compares only the start of the message and leaves the system's reason
  // open.
  root_.write("storages/e/blocker", "a file");
  auto m = write_extension_storage("e", "blocker/x.json", "x");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().rfind("mkdir " + platform::display(store("e") / "blocker") + ": ", 0), 0u)
      << m.error();

  // A directory in place of a file is an error and not the empty result that a missing file gives.
  fs::create_directories(store("e") / "a-dir");
  EXPECT_EQ(read_extension_storage("e", "a-dir").error(),
            "read " + platform::display(store("e") / "a-dir") + ": " +
                platform::system_error_text(EISDIR));
  // 0xE9 is "é" in Latin-1, but in UTF-8 it opens a three-byte sequence, and here the text ends
  // right after it.
  root_.write("storages/e/latin1.txt", "caf\xE9");
  EXPECT_EQ(read_extension_storage("e", "latin1.txt").error(),
            "read " + platform::display(store("e") / "latin1.txt") +
                ": stream did not contain valid UTF-8");
}

TEST_F(Discovery, CommandsThroughTheTable) {
  extension("b", meta("zeta"));
  extension("a", meta("alpha", R"(,"ui":{"entry":"m.js"})"), {{"m.js", "1"}});
  Registry r = load_registry();
  commands::CommandTable table;
  install_registry_commands(table);
  commands::Context ctx;
  // Commands reach the registry through this plain pointer, so `r` must outlive the calls made
  // with `ctx`.
  ctx.registry = &r;
  auto list = table.call("list_extensions", json::Json::object(), ctx);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]["eid"], "alpha");
  EXPECT_EQ((*list)[1]["eid"], "zeta");
  EXPECT_TRUE((*list)[1]["icon"].is_null());

  EXPECT_EQ(table.call("read_extension_bundle", json::Json{{"id", "alpha"}}, ctx).value(), "1");
  EXPECT_EQ(table.call("read_extension_bundle", json::Json{{"id", "zeta"}}, ctx).error(),
            "extension `zeta` declared ui.entry `` which does not exist on disk");

  // The JSON argument is called "relPath", while the error texts say "rel_path".
  auto read = [&](const char* rel) {
    return table.call("read_extension_storage", json::Json{{"eid", "alpha"}, {"relPath", rel}},
                      ctx);
  };
  // A missing file becomes JSON null. A successful write also answers null, so a caller tells
  // success from failure by the result and not by its value.
  EXPECT_TRUE(read("k.json").value().is_null());
  auto w = table.call("write_extension_storage",
                      json::Json{{"eid", "alpha"}, {"relPath", "k.json"}, {"content", "abc"}}, ctx);
  ASSERT_TRUE(w) << w.error();
  EXPECT_TRUE(w->is_null());
  EXPECT_EQ(read("k.json").value(), "abc");
  EXPECT_EQ(read("../k.json").error(), "rel_path must not contain `..`: ../k.json");

  // Without a registry (never the case once started) nothing is listed or found.
  commands::Context none;
  EXPECT_EQ(table.call("list_extensions", json::Json::object(), none).value(), json::Json::array());
  EXPECT_EQ(table.call("read_extension_bundle", json::Json{{"id", "alpha"}}, none).error(),
            "no extension registered with id `alpha`");
}

}  // namespace
}  // namespace veldra::registry
