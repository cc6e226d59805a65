// `veldra-cli pack` and the verbs for people, as processes. Each test works in a fresh
// directory holding a copy of veldra-cli (its data root) and the extension folders it packs;
// packages are checked by reading them back with the archive reader and by installing them with the
// program's own installer.
#include <elf.h>
#include <pty.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "market_support.h"
#include "support/cli_copy.h"
#include "zip/zip.h"

namespace {
namespace vt = veldra::test_support;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

using vt::shell_quote;
using vt::slurp;
using Outcome = vt::ProcessResult;

// Missing parent folders are created, so a test can write a nested path in one call. An existing
// file is truncated. The temporary stream closes at the end of its statement, so the bytes have
// left the stream before a test starts the program that reads them.
void spit(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// An archive's entries in order: name -> (compression method, content); directories have
// an empty content and a name ending in "/".
struct ArchiveEntry {
  std::string name;
  // The compression method number of the ZIP format; 8 is deflate.
  int method;
  // Bytes the entry's data takes inside the archive, which shows whether compression gained
  // anything.
  uint64_t compressed_size;
  std::string content;
};

// Failures come back as data instead of stopping the test. An archive that does not open gives an
// empty list, so the callers' checks of size or names fail, and an entry that cannot be read gets
// a text that no packed file here contains, so comparing its content fails too.
std::vector<ArchiveEntry> read_archive(const fs::path& opk) {
  auto z = veldra::zip::Reader::open(opk);
  if (!z) return {};
  std::vector<ArchiveEntry> out;
  for (const auto& e : z->entries()) {
    std::string content;
    // Directory entries are not read; their content stays the empty string.
    if (!e.is_dir) content = z->read_all(e, 1ull << 30).value_or("<unreadable>");
    out.push_back({e.raw_name, e.method, e.compressed, content});
  }
  return out;
}

// An ELF header of a 64-bit little-endian file of the given type and machine, padded to
// look like the start of a library.
std::string elf_header(uint16_t type, uint16_t machine) {
  // Value initialisation zeroes the whole header, so fields not set below, such as the counts and
  // offsets of the program and section tables, are 0. What a check can learn from these bytes is
  // the identification, the type and the machine.
  Elf64_Ehdr h{};
  std::memcpy(h.e_ident, ELFMAG, SELFMAG);
  h.e_ident[EI_CLASS] = ELFCLASS64;
  h.e_ident[EI_DATA] = ELFDATA2LSB;
  h.e_ident[EI_VERSION] = EV_CURRENT;
  h.e_type = type;
  h.e_machine = machine;
  std::string bytes(reinterpret_cast<const char*>(&h), sizeof h);
  // The 64 bytes of the header and 256 zero bytes give 320 bytes in total.
  return bytes + std::string(256, '\0');
}

// A page entry with exactly one `export default`, as pack requires of `ui.entry`. Tests that need
// a bad entry overwrite the file that holds it.
const char* kPageModule = "export default { run(ctx) { ctx.setHomePage('hi'); } };\n";

// The copy of the program, `root_` and `run` come from the base class. This fixture adds the pack
// command line and a folder that packs without errors or warnings, which tests then change in one
// respect at a time.
class Pack : public vt::CliCopyTest {
 protected:
  // The outcome is returned unchecked, so the same helper serves tests that expect success and
  // tests that expect a refusal. Both paths are quoted because the command goes through a shell.
  Outcome pack(const fs::path& dir, const fs::path& out) {
    return run("pack " + shell_quote(dir.string()) + " " + shell_quote(out.string()));
  }

  // A complete extension with a page, a real native library, an icon, nested files and
  // an empty folder.
  fs::path full_extension(const std::string& eid = "acme.tool",
                          const std::string& version = "2.1.0") {
    // The folder is named after the eid alone, so a second call with the same eid works in the
    // same folder. The copy of the library below throws if `tool.so` is already there, so a test
    // that wants a fresh folder has to remove the old one first.
    fs::path dir = root_ / ("src-" + eid);
    // The capability id equals the eid, so tests invoke it by the extension's name. Its lib `tool`
    // stands for `native/linux-x86_64/tool.so`, which is why the library below is copied under
    // that name and not its own.
    spit(dir / "meta.json",
         Json{{"eid", eid},
              {"version", version},
              {"name", {{"default", "Tool"}}},
              {"ui", {{"entry", "dist/index.js"}}},
              {"capabilities",
               {{"provides", Json::array({{{"id", eid}, {"lib", "tool"}, {"abi", 1}}})}}}}
             .dump(2));
    spit(dir / "dist/index.js", kPageModule);
    spit(dir / "icon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    // One byte repeated 4000 times compresses to almost nothing, which the test of deflate relies
    // on.
    spit(dir / "data/words.txt", std::string(4000, 'w'));
    // A folder with no file in it would vanish if pack stored files alone, so it shows that empty
    // folders survive packing and installing.
    fs::create_directories(dir / "data/empty");
    fs::create_directories(dir / "native/linux-x86_64");
    // It has to be a real library: pack loads it to ask for its ABI, and other tests call its
    // `echo` command after installing.
    fs::copy_file(VELDRA_SAMPLE_LIB, dir / "native/linux-x86_64/tool.so");
    return dir;
  }
};

// The expected order is the manifest, then the rest sorted by path. Folders that hold something,
// such as `dist`, get no entry of their own; `data/empty/` gets one because no file path implies
// it.
TEST_F(Pack, WritesEveryFileDeflatedWithTheManifestFirst) {
  fs::path dir = full_extension();
  fs::path opk = root_ / "out/acme.tool.opk";
  // Pack does not create the output's parent folder; without this step it would exit with 1.
  fs::create_directories(opk.parent_path());
  auto r = pack(dir, opk);
  ASSERT_EQ(r.code, 0) << r.err;
  // Five files are the manifest, the words, the page, the icon and the library. The archive has
  // six entries because the empty folder is stored as well but is not counted as a file.
  EXPECT_NE(r.out.find("packed `acme.tool` 2.1.0: 5 file(s)"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");

  auto entries = read_archive(opk);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"meta.json", "data/empty/", "data/words.txt", "dist/index.js",
                                      "icon.svg", "native/linux-x86_64/tool.so"}));
  for (const auto& e : entries) {
    // A directory entry has no bytes to compare and nothing to deflate.
    if (e.name.back() == '/') continue;
    EXPECT_EQ(e.method, 8) << e.name;
    EXPECT_EQ(e.content, slurp(dir / e.name)) << e.name;
  }
  // Deflate did its work on the repetitive file.
  EXPECT_LT(entries[2].compressed_size, 100u);
}

// Installing takes two steps: `install` checks the package and queues it, and `apply-pending` puts
// it under `extensions`. Listing before the second step would not find the extension.
TEST_F(Pack, ThePackageInstallsAndIsDiscoveredByTheProgram) {
  fs::path opk = root_ / "acme.opk";
  ASSERT_EQ(pack(full_extension(), opk).code, 0);

  auto queued = run("install " + shell_quote(opk.string()));
  ASSERT_EQ(queued.code, 0) << queued.err;
  EXPECT_NE(queued.out.find("queued `acme.tool` 2.1.0"), std::string::npos) << queued.out;
  ASSERT_EQ(run("apply-pending").code, 0);

  auto listed = run("invoke list_extensions");
  ASSERT_EQ(listed.code, 0) << listed.err;
  auto list = Json::parse(listed.out);
  // A fatal check, because the lines below index the first element.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["eid"], "acme.tool");
  EXPECT_EQ(list[0]["has_ui"], true);
  EXPECT_EQ(list[0]["has_native"], true);
  EXPECT_EQ(list[0]["icon"], "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  EXPECT_EQ(slurp(root_ / "extensions/acme.tool/data/words.txt"), std::string(4000, 'w'));
  // The content of an empty folder proves nothing, so its presence is checked by itself.
  EXPECT_TRUE(fs::is_directory(root_ / "extensions/acme.tool/data/empty"));
  // The library in the package is the one the capability host loads and runs.
  auto greeting = run(
      "invoke capability_invoke '{\"capId\":\"acme.tool\",\"cmd\":\"echo\",\"args\":{\"x\":1}}'");
  ASSERT_EQ(greeting.code, 0) << greeting.err;
  // Both sides are parsed, so spacing in the printed JSON does not matter. `echo` answers with its
  // own arguments.
  EXPECT_EQ(Json::parse(greeting.out), Json::parse(R"({"x":1})"));
}

// Every case starts from a folder that packs, spoils it in one way and names a part of the message
// that must result. Manifests written here leave out what the case does not need, so that the
// intended mistake is the one reported.
TEST_F(Pack, RefusesFoldersTheProgramCouldNotUse) {
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> spoil;
    std::string error;
  } cases[] = {
      {"no manifest", [](const fs::path& d) { fs::remove(d / "meta.json"); }, "pack: read "},
      {"name given as text",
       [](const fs::path& d) {
         // `name` has to be an object of names by language; plain text is refused when the
         // manifest is parsed.
         spit(d / "meta.json", R"({"eid":"a","version":"1","name":"Tool"})");
       },
       "pack: failed to parse manifest `"},
      {"abi out of range",
       [](const fs::path& d) {
         // 4294967296 is 2^32, one more than a 32-bit unsigned number holds. Cut to 32 bits it
         // would become 0, so the parser has to refuse it rather than narrow it.
         spit(
             d / "meta.json",
             R"({"eid":"a","version":"1","name":{},"capabilities":{"provides":[{"id":"a","lib":"tool","abi":4294967296}]}})");
       },
       "pack: failed to parse manifest `"},
      {"eid with a separator",
       [](const fs::path& d) { spit(d / "meta.json", R"({"eid":"a/b","version":"1","name":{}})"); },
       "pack: invalid eid in meta.json: \"a/b\""},
      {"version that cannot name a file",
       [](const fs::path& d) { spit(d / "meta.json", R"({"eid":"a","version":"..","name":{}})"); },
       "pack: invalid version in meta.json: \"..\""},
      {"page entry missing", [](const fs::path& d) { fs::remove(d / "dist/index.js"); },
       "which does not exist on disk"},
      {"page entry outside",
       [](const fs::path& d) {
         spit(d / "meta.json", R"({"eid":"a","version":"1","name":{},"ui":{"entry":"../x.js"}})");
         // The file outside the folder really exists, so the refusal must come from where the
         // entry points and not from a missing file.
         spit(d.parent_path() / "x.js", "export default {};");
       },
       "pack: ui.entry `../x.js` lies outside the extension folder"},
      {"page entry is a folder",
       [](const fs::path& d) {
         // `data` exists in the folder, so this reaches the check for a regular file and not the
         // one for existence.
         spit(d / "meta.json", R"({"eid":"a","version":"1","name":{},"ui":{"entry":"data"}})");
       },
       "is not a file"},
      {"library missing", [](const fs::path& d) { fs::remove(d / "native/linux-x86_64/tool.so"); },
       "pack: acme.tool: capability `acme.tool` lib not found at "},
      {"library is text",
       [](const fs::path& d) { spit(d / "native/linux-x86_64/tool.so", "not a library"); },
       "tool.so is not an ELF shared library"},
      {"library for another machine",
       [](const fs::path& d) {
         // The header is valid and of the shared library type, which leaves the machine as the
         // reason to refuse it.
         spit(d / "native/linux-x86_64/tool.so", elf_header(ET_DYN, EM_AARCH64));
       },
       "tool.so is not built for linux-x86_64"},
      {"program instead of a library",
       [](const fs::path& d) {
         // The reverse of the case above: the machine is right and the type is that of an
         // executable with a fixed load address.
         spit(d / "native/linux-x86_64/tool.so", elf_header(ET_EXEC, EM_X86_64));
       },
       "tool.so is not a shared library"},
      {"library name with a folder",
       [](const fs::path& d) {
         // A lib is a bare name looked up in the platform's folder, so a separator in it is
         // refused whether or not such a file exists.
         spit(
             d / "meta.json",
             R"({"eid":"a","version":"1","name":{},"capabilities":{"provides":[{"id":"c","lib":"sub/tool","abi":1}]}})");
       },
       "pack: capability `c`: invalid lib: \"sub/tool\""},
      {"icon not UTF-8", [](const fs::path& d) { spit(d / "icon.svg", "<svg>\xff\xfe</svg>"); },
       "icon.svg is not valid UTF-8 text"},
      {"backslash in a file name", [](const fs::path& d) { spit(d / "data/a\\b.txt", "x"); },
       "would be split into folders on install"},
      {"link to a folder",
       [](const fs::path& d) { fs::create_directory_symlink(d / "data", d / "more"); },
       "links to a directory"},
      {"dangling link", [](const fs::path& d) { fs::create_symlink(d / "gone", d / "data/ref"); },
       "is a link to nothing"},
  };
  for (const auto& c : cases) {
    // Leftovers of the previous case would mix two mistakes, and the library copy in
    // `full_extension` would throw on the existing file.
    fs::remove_all(root_ / "src-acme.tool");
    fs::path dir = full_extension();
    c.spoil(dir);
    // A package already there stays as it was when packing fails.
    fs::path opk = root_ / "previous.opk";
    // These bytes are not a package either, so the folder's own mistake has to be reported even
    // where the output would be refused too.
    spit(opk, "previous bytes");
    auto r = pack(dir, opk);
    EXPECT_EQ(r.code, 1) << c.what;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.what << ": " << r.err;
    // A refused folder prints nothing to standard output, so a script reading it never sees a half
    // result.
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(slurp(opk), "previous bytes") << c.what;
  }
}

TEST_F(Pack, RefusesArgumentsThatAreNotAFolderAndAFile) {
  fs::path dir = full_extension();
  // A file in place of the folder, even the manifest itself, is refused.
  auto not_dir = pack(dir / "meta.json", root_ / "x.opk");
  EXPECT_EQ(not_dir.code, 1);
  EXPECT_NE(not_dir.err.find("is not a directory"), std::string::npos) << not_dir.err;
  // An existing folder given as the output is refused; pack does not invent a file name inside it.
  auto out_is_dir = pack(dir, dir / "data");
  EXPECT_EQ(out_is_dir.code, 1);
  EXPECT_NE(out_is_dir.err.find("is a directory"), std::string::npos) << out_is_dir.err;
  auto no_parent = pack(dir, root_ / "missing/x.opk");
  EXPECT_EQ(no_parent.code, 1);
  EXPECT_NE(no_parent.err.find("pack: "), std::string::npos) << no_parent.err;
  // Exit code 2 marks a command line that cannot be understood, while 1 marks work that was tried
  // and failed.
  EXPECT_EQ(run("pack only-one-argument").code, 2);
}

// A package for another platform can be built here, so what linux will not load earns a warning
// and exit code 0. Two warnings are expected because the extension's `platforms` and the
// capability's `platform` are separate declarations.
TEST_F(Pack, WarnsAboutWhatThisPlatformWillNotLoadButPacksIt) {
  fs::path dir = root_ / "win";
  spit(dir / "meta.json",
       R"({"eid":"w","version":"1","name":{},"platforms":["windows"],
           "capabilities":{"provides":[{"id":"w.cap","lib":"w","abi":1,"platform":["windows"]}]}})");
  // Two bytes are enough: pack succeeds, so a library of a capability that does not apply to linux
  // is not held to the ELF checks.
  spit(dir / "native/windows-x86_64/w.dll", "MZ");
  auto r = pack(dir, root_ / "w.opk");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("pack: warning: `platforms` does not list linux: this program will not load "
                       "the extension (declared: [\"windows\"])"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("pack: warning: capability `w.cap` does not apply to linux"),
            std::string::npos);
  // The manifest and the library, so the warnings did not leave the file out.
  EXPECT_EQ(read_archive(root_ / "w.opk").size(), 2u);
}

TEST_F(Pack, AnOutputInsideTheFolderIsNeverPackedIntoItself) {
  fs::path dir = full_extension();
  fs::path opk = dir / "acme.opk";
  // The first run leaves `acme.opk` in the folder; the second is the one that could pick it up as
  // an ordinary file.
  ASSERT_EQ(pack(dir, opk).code, 0);
  auto again = pack(dir, opk);
  ASSERT_EQ(again.code, 0) << again.err;
  for (const auto& e : read_archive(opk)) EXPECT_NE(e.name, "acme.opk");
  // The same six entries as for an output outside the folder. Without the exclusion there would be
  // seven, and the package would grow with each run.
  EXPECT_EQ(read_archive(opk).size(), 6u);
}

// Swapping arguments or naming a source file as the output must not cost the author that file. Two
// of the outputs lie inside the packed folder and one outside, so the rule does not depend on the
// place.
TEST_F(Pack, NeverReplacesAFileThatIsNotAPackage) {
  fs::path dir = full_extension();
  const std::string manifest = slurp(dir / "meta.json");
  for (const fs::path& out : {dir / "meta.json", dir / "data/words.txt", root_ / "notes.txt"}) {
    // The two files in the folder exist already; this creates `notes.txt`.
    if (!fs::exists(out)) spit(out, "the author's notes");
    const std::string before = slurp(out);
    auto r = pack(dir, out);
    EXPECT_EQ(r.code, 1) << out;
    EXPECT_NE(r.err.find("exists and is not a package; not replacing it"), std::string::npos)
        << r.err;
    EXPECT_EQ(slurp(out), before) << out;
  }
  EXPECT_EQ(slurp(dir / "meta.json"), manifest);
  // An empty file, as a shell's redirection leaves it, may be replaced.
  spit(root_ / "empty.opk", "");
  EXPECT_EQ(pack(dir, root_ / "empty.opk").code, 0);
}

// The link's target lies outside the extension folder and is still packed, since its content is
// what the user's machine needs. Links to folders and links to nothing are refused instead, as the
// table of refused folders shows.
TEST_F(Pack, LinksToFilesAreStoredAsTheFilesThemselves) {
  fs::path dir = root_ / "linked";
  spit(dir / "meta.json", R"({"eid":"l","version":"1","name":{},"ui":{"entry":"index.js"}})");
  spit(root_ / "elsewhere/index.js", kPageModule);
  fs::create_symlink(root_ / "elsewhere/index.js", dir / "index.js");
  ASSERT_EQ(pack(dir, root_ / "l.opk").code, 0);
  auto entries = read_archive(root_ / "l.opk");
  ASSERT_EQ(entries.size(), 2u);
  // The entry carries the link's name, not the path of its target, so `ui.entry` still finds it
  // after installing.
  EXPECT_EQ(entries[1].name, "index.js");
  EXPECT_EQ(entries[1].content, kPageModule);
}

// The verbs call the same commands as `invoke` and print text for people.
TEST_F(Pack, ListHomeAndUninstallVerbs) {
  ASSERT_EQ(pack(full_extension("acme.tool"), root_ / "a.opk").code, 0);
  fs::path plain = root_ / "plain";
  // The smallest manifest, without page or capability, so that `list` has a row with `-` for the
  // parts. Its name exists in `en` only and has no `default`.
  spit(plain / "meta.json", R"({"eid":"acme.plain","version":"0.3","name":{"en":"Plain"}})");
  ASSERT_EQ(pack(plain, root_ / "p.opk").code, 0);
  // Packing alone installs nothing.
  EXPECT_EQ(run("list").out, "no extension installed\n");
  ASSERT_EQ(run("install " + shell_quote((root_ / "a.opk").string())).code, 0);
  ASSERT_EQ(run("install " + shell_quote((root_ / "p.opk").string())).code, 0);
  ASSERT_EQ(run("apply-pending").code, 0);

  auto home = run("home acme.tool");
  ASSERT_EQ(home.code, 0) << home.err;
  EXPECT_EQ(home.out, "home extension: `acme.tool`\n");
  auto listed = run("list");
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(listed.err, "");  // the verbs print warnings and errors only
  // Rows come sorted by eid: `acme.plain` is first although `acme.tool` was queued before it.
  std::istringstream lines(listed.out);
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  // Trailing spaces are cut before comparing. For a line of spaces alone, `find_last_not_of` gives
  // npos, npos + 1 wraps to 0 and the result is empty. The columns start at 0, 25, 36, 53 and 66,
  // so `acme.plain` with its 10 characters is followed by 15 spaces.
  EXPECT_EQ(first.substr(0, first.find_last_not_of(' ') + 1),
            "acme.plain               0.3        enabled          -            Plain");
  EXPECT_EQ(second, "acme.tool                2.1.0      enabled,home     page+native  Tool");

  auto gone = run("uninstall acme.plain");
  ASSERT_EQ(gone.code, 0) << gone.err;
  EXPECT_NE(gone.out.find("uninstall `acme.plain` queued"), std::string::npos);
  // Uninstalling is queued like installing; the row disappears after this step.
  ASSERT_EQ(run("apply-pending").code, 0);
  auto after = run("list");
  EXPECT_EQ(after.out.find("acme.plain"), std::string::npos) << after.out;

  auto none = run("home --none");
  ASSERT_EQ(none.code, 0);
  // Clearing the home extension is read back from the configuration through `invoke`, not from the
  // verb's own text.
  EXPECT_EQ(Json::parse(run("invoke read_shell_config").out)["home"], nullptr);

  // `..` is answered as an eid nobody installed, so it is never taken as a path above the
  // extensions folder.
  auto invalid = run("uninstall ..");
  EXPECT_EQ(invalid.code, 1);
  EXPECT_EQ(invalid.err, "veldra-cli: no extension `..` is installed or queued\n");
  auto bad_file = run("install " + shell_quote((root_ / "absent.opk").string()));
  EXPECT_EQ(bad_file.code, 1);
  EXPECT_NE(bad_file.err.find("absent.opk"), std::string::npos);
}

// From an author's folder to a market and back: pack, serve with veldra-market, add the
// source, search, install from the market.
TEST_F(Pack, PackedPackagesServedByTheReferenceMarket) {
  fs::path market = root_ / "market";
  fs::create_directories(market);
  spit(market / "market.json", R"({"rid":"pack-test","name":{"default":"Pack Test"}})");
  ASSERT_EQ(pack(full_extension("acme.tool"), market / "acme.tool.opk").code, 0);
  veldra::test_support::MarketProcess server(market);
  // Stops here with the server's own error text; otherwise each command below would fail for a
  // reason that is hard to see.
  ASSERT_TRUE(server.running()) << server.stderr_text();

  EXPECT_EQ(run("sources").out, "no market source\n");
  auto added = run("sources add " + server.base());
  ASSERT_EQ(added.code, 0) << added.err;
  EXPECT_NE(added.out.find("pack-test"), std::string::npos) << added.out;
  EXPECT_NE(run("sources").out.find(server.base()), std::string::npos);

  // The search goes to the source just added. The target in the row, `linux-x86_64`, is the one
  // the install command below passes on.
  auto found = run("search tool");
  ASSERT_EQ(found.code, 0) << found.err;
  EXPECT_NE(found.out.find("acme.tool                2.1.0      linux-x86_64   Tool"),
            std::string::npos)
      << found.out;
  EXPECT_EQ(run("search nothing-like-it").out, "nothing found\n");

  // The request is built as JSON and quoted as one shell word. `url` is the base address of the
  // source, not that of the package file. The command queues, so `apply-pending` must follow.
  auto installed = run("invoke install_extension " + shell_quote(Json{{"eid", "acme.tool"},
                                                                      {"version", "2.1.0"},
                                                                      {"target", "linux-x86_64"},
                                                                      {"url", server.base()}}
                                                                     .dump()));
  ASSERT_EQ(installed.code, 0) << installed.err;
  ASSERT_EQ(run("apply-pending").code, 0);
  EXPECT_NE(run("list").out.find("acme.tool"), std::string::npos);

  // A source is removed by the `rid` of its `market.json`, though it was added by address.
  auto removed = run("sources remove pack-test");
  ASSERT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(run("sources").out, "no market source\n");
}

}  // namespace

namespace {

// keygen, pack --sign, install, verify and trust as a user runs them.
class SignedPack : public Pack {};

// One extension goes through its life in order: the first signed install pins the key, later
// packages are measured against that pin, the installed files are checked, and the pin is removed.
// The steps depend on each other, so moving one changes what the next should report.
TEST_F(SignedPack, SignInstallVerifyAndRefuseOtherKeys) {
  const fs::path key = root_ / "keys/me.pem", other = root_ / "keys/other.pem";
  fs::create_directories(key.parent_path());
  auto made = run("keygen " + shell_quote(key.string()));
  ASSERT_EQ(made.code, 0) << made.err;
  // The private key is readable and writable by its owner alone, mode 0600. The mask drops the
  // special bits above the nine permission bits.
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // `publisher key ` is 14 characters long, so the cut starts right behind it and takes the 39
  // characters of the printed key. The later messages must repeat them exactly.
  const std::string fp = made.out.substr(made.out.find("publisher key ") + 14, 39);
  EXPECT_EQ(run("keygen " + shell_quote(key.string())).code, 1) << "a key file is never replaced";
  ASSERT_EQ(run("keygen " + shell_quote(other.string())).code, 0);

  // Names as an author's folder holds them: decomposed accents and mixed case.
  fs::path dir = full_extension();
  // The name is an `e` followed by the combining accent U+0301, bytes CC 81. It is installed with
  // the single character U+00E9, bytes C3 A9, and its upper and lower case is kept. Signing and
  // verifying have to agree on that form, or `verify` would report the file as missing.
  spit(dir / "data/Cafe\xCC\x81 Menu.TXT", "menu");
  const fs::path v1 = root_ / "v1.opk";
  auto packed = run("pack --sign " + shell_quote(key.string()) + " --seq 7 " +
                    shell_quote(dir.string()) + " " + shell_quote(v1.string()));
  ASSERT_EQ(packed.code, 0) << packed.err;
  EXPECT_NE(packed.out.find("signed by " + fp + " (seq 7)"), std::string::npos) << packed.out;

  // No key is pinned for this eid and nothing is installed yet, so the key is accepted without a
  // question or an option.
  auto queued = run("install " + shell_quote(v1.string()));
  ASSERT_EQ(queued.code, 0) << queued.err;
  EXPECT_NE(queued.out.find("Signed " + fp), std::string::npos) << queued.out;
  ASSERT_EQ(run("apply-pending").code, 0);
  auto verified = run("verify");
  EXPECT_EQ(verified.code, 0) << verified.out << verified.err;
  EXPECT_NE(verified.out.find("`acme.tool`: Signed " + fp + ": every file matches"),
            std::string::npos)
      << verified.out;
  // Checked after `verify`, so the signature holds for the composed name that is on the disk.
  EXPECT_TRUE(fs::exists(root_ / "extensions/acme.tool/data/Caf\xC3\xA9 Menu.TXT"));

  // Another key, an unsigned package and a lower seq are refused when queued.
  const fs::path by_other = root_ / "other.opk", plain = root_ / "plain.opk",
                 lower = root_ / "lower.opk";
  ASSERT_EQ(run("pack --sign " + shell_quote(other.string()) + " " + shell_quote(dir.string()) +
                " " + shell_quote(by_other.string()))
                .code,
            0);
  ASSERT_EQ(pack(dir, plain).code, 0);
  ASSERT_EQ(run("pack --sign " + shell_quote(key.string()) + " --seq 6 " +
                shell_quote(dir.string()) + " " + shell_quote(lower.string()))
                .code,
            0);
  // The version is 2.1.0 in every package, so it cannot decide: the refusals come from the key,
  // the missing signature and the seq. 6 is lower than the installed 7 even though the key is
  // right.
  for (const auto& [file, error] :
       std::vector<std::pair<fs::path, std::string>>{
           {by_other, "`acme.tool` is pinned to key " + fp + "; the package is signed by "},
           {plain, "`acme.tool` is pinned to key " + fp + "; the package is unsigned"},
           {lower, "`acme.tool`: the package's seq 6 is lower than the installed 7"}}) {
    auto r = run("install " + shell_quote(file.string()));
    EXPECT_EQ(r.code, 1) << file;
    EXPECT_NE(r.err.find(error), std::string::npos) << r.err;
  }
  // This file is what a queued install leaves, so none of the refused packages got as far as the
  // queue.
  EXPECT_FALSE(fs::exists(root_ / "extensions/acme.tool.install"));
  // The package is queued but not applied before the end of the test, so the checks below still
  // look at the files installed with seq 7.
  auto down = run("install --allow-downgrade " + shell_quote(lower.string()));
  EXPECT_EQ(down.code, 0) << down.err;

  // A tampered file is reported by verify.
  spit(root_ / "extensions/acme.tool/dist/index.js", "tampered");
  // A removed file is a different finding from a changed one, and both must appear in one run of
  // `verify`.
  fs::remove(root_ / "extensions/acme.tool/icon.svg");
  auto tampered = run("verify acme.tool");
  EXPECT_EQ(tampered.code, 1);
  EXPECT_NE(tampered.out.find("changed dist/index.js"), std::string::npos) << tampered.out;
  EXPECT_NE(tampered.out.find("missing icon.svg"), std::string::npos) << tampered.out;

  // trust lists the pin; trust remove forgets it.
  auto listed = run("trust");
  EXPECT_NE(listed.out.find("acme.tool"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find(fp), std::string::npos) << listed.out;
  EXPECT_EQ(run("trust remove acme.tool").code, 0);
  // The pin is gone after the first call, so removing it again is an error and not a silent
  // success.
  EXPECT_EQ(run("trust remove acme.tool").code, 1);
  EXPECT_NE(run("trust").out.find("no publisher key pinned"), std::string::npos);
}

// Names are checked when packing, so the author learns of them and not the user. `data/Words.txt`
// collides with the folder's `data/words.txt` once case is ignored, a trailing dot is unsafe in an
// entry path, and `_quarn` is kept for the program's own files.
TEST_F(SignedPack, PackRefusesNamesTheInstallerWouldRefuseAndTheReservedFolder) {
  struct Case {
    const char* file;
    const char* error;
  };
  for (const auto& c : std::vector<Case>{{"data/Words.txt", "name the same file"},
                                         {"data/trailing.", "unsafe zip entry path rejected"},
                                         {"_quarn/signature.json", "reserved"}}) {
    fs::path dir = full_extension();
    spit(dir / c.file, "x");
    const fs::path out = root_ / "o.opk";
    auto r = pack(dir, out);
    EXPECT_EQ(r.code, 1) << c.file;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.file << ": " << r.err;
    EXPECT_FALSE(fs::exists(out)) << c.file;
    // The next case calls `full_extension` with the same eid, which needs the folder to be gone.
    fs::remove_all(dir);
  }
}

// Runs `command` with a terminal as its standard input and output; `typed` is what the
// user types (it waits in the terminal until the program reads it). Answers the exit code
// and everything the terminal showed, echoed input included.
struct TerminalRun {
  // Stays -1 when the terminal or the process could not be set up, and is -1 again when a signal
  // ended the program, so it matches no exit code the tests expect.
  int code = -1;
  std::string screen;
};
// `forkpty` makes the child's standard input, output and error one new terminal, so the program
// sees a user and its error text lands in `screen` too. The parent holds the other end: it writes
// the keystrokes there and reads back whatever is displayed.
TerminalRun run_on_terminal(const std::string& command, const std::string& typed) {
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return {};
  // In the child, `execl` returns only on failure. `_exit` then ends the copy of the test process
  // without running its exit handlers; 127 is the shell's code for a command that cannot be run.
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (!typed.empty() && ::write(master, typed.data(), typed.size()) < 0) return {};
  TerminalRun run;
  char buf[4096];
  // Output is drained before waiting for the child. In the other order a program that fills the
  // terminal's buffer would block on writing while the parent waits for it to end.
  for (;;) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0)
      run.screen.append(buf, static_cast<size_t>(n));
    else if (n < 0 && errno == EINTR)
      continue;
    else
      break;  // EIO once the program has closed the terminal
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  // `WEXITSTATUS` has a meaning only after a normal exit, so death by a signal is mapped to -1.
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// At a terminal, `install` asks before it pins a first key for an extension installed
// without one, and before it installs an older package; without a terminal it refuses and
// names the option that confirms. Nothing is queued unless the user said yes.
TEST_F(SignedPack, TheTerminalAsksForANewKeyAndADowngrade) {
  const fs::path key = root_ / "me.pem";
  auto made = run("keygen " + shell_quote(key.string()));
  ASSERT_EQ(made.code, 0) << made.err;
  const std::string fp = made.out.substr(made.out.find("publisher key ") + 14, 39);
  fs::path dir = full_extension();
  const fs::path plain = root_ / "plain.opk", v5 = root_ / "v5.opk", v3 = root_ / "v3.opk";
  ASSERT_EQ(pack(dir, plain).code, 0);
  // The seq is kept as text because it is put straight into the command line.
  for (const auto& [seq, out] : {std::pair{"5", v5}, std::pair{"3", v3}})
    ASSERT_EQ(run("pack --sign " + shell_quote(key.string()) + " --seq " + seq + " " +
                  shell_quote(dir.string()) + " " + shell_quote(out.string()))
                  .code,
              0);
  // The extension has to be installed without a signature first: a key for a new extension would
  // be pinned without asking, and the question under test would never come.
  ASSERT_EQ(run("install " + shell_quote(plain.string())).code, 0);
  ASSERT_EQ(run("apply-pending").code, 0);

  const fs::path marker = root_ / "extensions/acme.tool.install";
  // `run_on_terminal` and `run_shell` take a whole command line, so the program's path is spelled
  // out here.
  const std::string cli = shell_quote((root_ / "veldra-cli").string());
  struct Case {
    const char* what;
    fs::path package;
    bool terminal;
    // What the user types; unused when the case has no terminal.
    const char* typed;
    int code;
    std::string shows;  // on the terminal, or on standard error without one
    bool queued;
  };
  // The program prints plain line feeds, and the terminal turns each into a carriage return and a
  // line feed, hence `\r\n` here and not in the checks of `run`.
  const std::string new_key_question = "The package 2.1.0 is signed by\r\n  " + fp +
                                       "\r\nTrust this key for `acme.tool` from now on? [y/N] ";
  const std::string downgrade_question =
      "seq 3 below 5.\r\nInstall the older package? [y/N] ";
  const std::vector<Case> cases = {
      {"new key, no terminal", v5, false, "", 1,
       "(confirm the new key); nothing was queued (confirm with --trust-new-key)", false},
      {"new key, declined", v5, true, "n\n", 1, new_key_question, false},
      {"new key, empty answer", v5, true, "\n", 1, "not confirmed; nothing was queued", false},
      {"new key, accepted", v5, true, "y\n", 0, "Signed " + fp, true},
  };
  for (const auto& c : cases) {
    // Each case must start with nothing queued, or a marker left before would pass for its own.
    // The accepted case comes last, so its marker remains for `apply-pending` below.
    fs::remove(marker);
    const std::string command = cli + " install " + shell_quote(c.package.string());
    std::string shown;
    int code = -1;
    if (c.terminal) {
      auto r = run_on_terminal(command, c.typed);
      code = r.code;
      shown = r.screen;
    } else {
      // Standard input is taken from `/dev/null`, so it is no terminal even when somebody runs the
      // tests from one.
      auto r = vt::run_shell(command + " </dev/null");
      code = r.code;
      shown = r.err;
    }
    EXPECT_EQ(code, c.code) << c.what << ": " << shown;
    EXPECT_NE(shown.find(c.shows), std::string::npos) << c.what << ": " << shown;
    // The exit code and the text could be right while the package was queued anyway; the marker
    // shows what really happened.
    EXPECT_EQ(fs::exists(marker), c.queued) << c.what;
  }
  ASSERT_EQ(run("apply-pending").code, 0);
  // Applying pins the key and records seq 5, which the next package, with seq 3, is compared to.
  EXPECT_NE(run("trust").out.find(fp + "  seq 5"), std::string::npos);

  // The older package: the question names both seqs; yes queues it.
  auto no = run_on_terminal(cli + " install " + shell_quote(v3.string()), "no\n");
  EXPECT_EQ(no.code, 1);
  EXPECT_NE(no.screen.find(downgrade_question), std::string::npos) << no.screen;
  // Applying consumed the earlier marker, so finding none here means that the answer `no` queued
  // nothing.
  EXPECT_FALSE(fs::exists(marker));
  auto yes = run_on_terminal(cli + " install " + shell_quote(v3.string()), "yes\n");
  EXPECT_EQ(yes.code, 0) << yes.screen;
  EXPECT_TRUE(fs::exists(marker));
}

}  // namespace

// Each mistake an author makes that this program would otherwise find only on a user's
// machine (or never): pack names it with its rule id and a hint, and refuses the package
// for errors or packs it with a warning.
class PackCatches : public Pack {
 protected:
  // The fixture library replaces `tool.so` under the same name, so the manifest still points to it
  // and the library is the sole difference. `full_extension` must have made the folder before.
  static void use_library(const fs::path& dir, const char* file) {
    fs::copy_file(fs::path(VELDRA_FIXTURE_LIB_DIR) / file, dir / "native/linux-x86_64/tool.so",
                  fs::copy_options::overwrite_existing);
  }
  // Edits meta.json of the full extension in place.
  static void edit_meta(const fs::path& dir, const std::function<void(Json&)>& edit) {
    // The ordered JSON type keeps the keys in their written order, so an edit changes nothing but
    // what it touches.
    Json meta = Json::parse(slurp(dir / "meta.json"));
    edit(meta);
    spit(dir / "meta.json", meta.dump(2));
  }
};

// A row passes when the exit code, the presence of the package, the rule id, the message, the
// prefix and the hint all fit together. One library never answers the ABI call, so pack has to
// give up by itself for the loop to go on.
TEST_F(PackCatches, EachMistakeWithItsRule) {
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> spoil;
    bool error;              // refused (exit 1) or packed with a warning (exit 0)
    std::string rule;        // "[rule]" on the finding's line
    std::string message;     // part of that line
    std::string extra_args = {};  // before the folder
  } cases[] = {
      {"abi the library does not answer",
       [](const fs::path& d) { use_library(d, "fx_abi2.so"); }, true, "lib-abi",
       "tool.so reports ABI 2 but meta.json declares 1 for capability `acme.tool`"},
      {"library without quarn_cap_free",
       [](const fs::path& d) { use_library(d, "fx_no_free.so"); }, true, "lib-exports",
       "tool.so does not export quarn_cap_free: this program will not load it"},
      {"library without invoke and free",
       [](const fs::path& d) { use_library(d, "fx_no_invoke_free.so"); }, true, "lib-exports",
       "does not export quarn_cap_invoke, quarn_cap_free"},
      {"two thirds of the lifecycle",
       [](const fs::path& d) { use_library(d, "fx_partial.so"); }, true, "lib-lifecycle",
       "tool.so exports quarn_ext_boot, quarn_ext_halt but not quarn_ext_abi_version"},
      {"linked against a library that is not shipped",
       [](const fs::path& d) { use_library(d, "fx_uses_dep.so"); }, true, "lib-needed",
       "tool.so needs libfx_dep.so, which is not shipped in native/linux-x86_64"},
      {"library that never answers its ABI",
       [](const fs::path& d) { use_library(d, "fx_abi_spins.so"); }, true, "lib-abi-timeout",
       "loading tool.so and calling quarn_cap_abi_version took longer than 2000 ms"},
      {"misspelt capabilities",
       [](const fs::path& d) {
         // With the key misspelt, nothing in the manifest declares the library any more, so there
         // is no capability left to fail a check. Pack succeeds, and the warning is the sign the
         // author gets.
         edit_meta(d, [](Json& m) {
           m["capabilites"] = m["capabilities"];
           m.erase("capabilities");
         });
       },
       false, "manifest-unknown-key",
       "meta.json: unknown key `capabilites` (did you mean `capabilities`?)"},
      {"misspelt key inside a capability",
       [](const fs::path& d) {
         // The suggestion repeats the whole path with its index, so the author finds the right
         // capability among several.
         edit_meta(d, [](Json& m) { m["capabilities"]["provides"][0]["platfrom"] = {"linux"}; });
       },
       false, "manifest-unknown-key",
       "unknown key `capabilities.provides[0].platfrom` (did you mean "
       "`capabilities.provides[0].platform`?)"},
      {"key of its own",
       [](const fs::path& d) { edit_meta(d, [](Json& m) { m["author"] = "me"; }); }, false,
       "manifest-unknown-key", "meta.json: unknown key `author`"},
      {"unknown sandbox kind",
       [](const fs::path& d) { edit_meta(d, [](Json& m) { m["ui"]["sandbox"] = "isolated"; }); },
       true, "sandbox-kind", "ui.sandbox \"isolated\" is not a sandbox kind this program has"},
      {"entry that is CommonJS, not a module",
       [](const fs::path& d) { spit(d / "dist/index.js", "module.exports = { run() {} };\n"); },
       true, "entry-default-export",
       "dist/index.js has no `export default` (it assigns module.exports"},
      {"entry without a default export",
       [](const fs::path& d) { spit(d / "dist/index.js", "export const run = () => 1;\n"); },
       true, "entry-default-export", "dist/index.js has no `export default`"},
      {"entry with two default exports",
       [](const fs::path& d) {
         spit(d / "dist/index.js", "export default {};\nexport default {};\n");
       },
       true, "entry-default-export", "dist/index.js has 2 `export default` statements"},
      {"entry with a string left open",
       [](const fs::path& d) {
         spit(d / "dist/index.js", "export default {\n  run(ctx) { ctx.log('hi); }\n};\n");
       },
       true, "entry-syntax", "dist/index.js: line 2: a string is not closed"},
      {"entry with a bracket that closes the wrong one",
       [](const fs::path& d) {
         spit(d / "dist/index.js", "export default {\n  run(ctx) { f(1]; }\n};\n");
       },
       true, "entry-syntax", "dist/index.js: line 2: `]` does not close `(` opened on line 2"},
      {"entry that is an HTML page",
       [](const fs::path& d) { spit(d / "dist/index.js", "<html><body>hi</body></html>\n"); },
       true, "entry-default-export", "dist/index.js has no `export default`"},
      {"library not loaded on request", [](const fs::path&) {}, false, "lib-abi-skipped",
       "tool.so was not loaded (--no-load): its ABI is not checked", "--no-load "},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_ / "src-acme.tool");
    fs::path dir = full_extension();
    c.spoil(dir);
    fs::path opk = root_ / "out.opk";
    // A package from an earlier warning case would make a refused one look packed.
    fs::remove(opk);
    // `extra_args` brings its own trailing space, so an empty value leaves the command unchanged.
    auto r = run("pack " + c.extra_args + shell_quote(dir.string()) + " " +
                 shell_quote(opk.string()));
    EXPECT_EQ(r.code, c.error ? 1 : 0) << c.what << ": " << r.err;
    EXPECT_EQ(fs::exists(opk), !c.error) << c.what;
    // The finding is one line: prefix, message, rule id, hint.
    std::string line;
    // The loop stops with `line` on the first finding that carries the rule, and the checks below
    // look at that line alone. Message, prefix and hint therefore have to stand together and not
    // just somewhere in the output.
    for (std::istringstream lines(r.err); std::getline(lines, line);)
      if (line.find("[" + c.rule + "]") != std::string::npos) break;
    EXPECT_NE(line.find(c.message), std::string::npos) << c.what << ": " << r.err;
    // Errors start with the program's name and warnings do not, so the prefix also shows which of
    // the two the finding is.
    EXPECT_TRUE(line.starts_with(c.error ? "veldra-cli: pack: " : "pack: warning: "))
        << c.what << ": " << line;
    EXPECT_NE(line.find("] hint: "), std::string::npos) << c.what << ": " << line;
  }
}

// An author should not have to fix one mistake to hear of the next: a library with the wrong ABI
// and an unknown sandbox kind are found by separate checks, and both must be in one run's output.
TEST_F(PackCatches, ReportsEveryErrorAtOnceAndAcceptsAShippedDependency) {
  fs::path dir = full_extension();
  use_library(dir, "fx_abi2.so");
  edit_meta(dir, [](Json& m) { m["ui"]["sandbox"] = "frame"; });
  auto both = pack(dir, root_ / "x.opk");
  EXPECT_EQ(both.code, 1);
  EXPECT_NE(both.err.find("[lib-abi]"), std::string::npos) << both.err;
  EXPECT_NE(both.err.find("[sandbox-kind]"), std::string::npos) << both.err;

  // The same library that needs libfx_dep.so packs once that library is shipped beside it.
  fs::remove_all(dir);
  // A new folder also restores the manifest, whose sandbox kind would otherwise still be refused.
  dir = full_extension();
  use_library(dir, "fx_uses_dep.so");
  // The dependency is found by its file name in the same platform folder. No capability declares
  // it, and the empty error output below shows that this earns no warning.
  fs::copy_file(fs::path(VELDRA_FIXTURE_LIB_DIR) / "libfx_dep.so",
                dir / "native/linux-x86_64/libfx_dep.so");
  auto shipped = pack(dir, root_ / "y.opk");
  EXPECT_EQ(shipped.code, 0) << shipped.err;
  EXPECT_EQ(shipped.err, "");
}

namespace {

// A development link (`veldra-cli dev`) to a complete extension folder: shown as such to the
// page, refused under "only signed packages", replaced by an update and restored by
// recovery, and the author's folder is never changed by any of it.
class DevLink : public Pack {
 protected:
  // Every file of the folder with its content, to show it is unchanged.
  static std::map<std::string, std::string> snapshot(const fs::path& dir) {
    // Keys are paths relative to the folder, and folders get `/` as content, so an added, removed
    // or changed item makes two snapshots differ.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      out[e.path().lexically_relative(dir).string()] = e.is_regular_file() ? slurp(e.path()) : "/";
    return out;
  }
  // The program is asked anew on each call, so the answer reflects the state after the last
  // command. An extension that is not loaded gives null, which the tests use to show that it is
  // absent.
  Json summary(const std::string& eid) {
    auto listed = run("invoke list_extensions");
    EXPECT_EQ(listed.code, 0) << listed.err;
    for (const auto& e : Json::parse(listed.out))
      if (e["eid"] == eid) return e;
    return nullptr;
  }
};

// The steps build on each other: the link made first is the one that is hidden, recovered and
// finally replaced. The snapshot is taken before linking and compared at the end, so a write
// through the link at any step would show.
TEST_F(DevLink, ShownRefusedUnderOnlySignedUpdatedAndRecoveredWithoutTouchingTheFolder) {
  const fs::path folder = full_extension("acme.dev", "1.0.0");
  const auto before = snapshot(folder);
  const fs::path link = root_ / "extensions/acme.dev";

  auto linked = run("dev " + shell_quote(folder.string()));
  ASSERT_EQ(linked.code, 0) << linked.err;
  Json shown = summary("acme.dev");
  ASSERT_TRUE(shown.is_object());
  EXPECT_EQ(shown["development"], true);
  EXPECT_EQ(shown["has_native"], true);
  // Its library runs like an installed one.
  auto echo = run(
      "invoke capability_invoke '{\"capId\":\"acme.dev\",\"cmd\":\"echo\",\"args\":{\"x\":2}}'");
  EXPECT_EQ(echo.code, 0) << echo.err;

  // "only signed packages": the link is not loaded, and a new one is refused.
  ASSERT_EQ(run("trust only-signed on").code, 0);
  // The link is left out of the list but not deleted: it is shown again below as soon as the
  // setting is off, without another `dev`.
  EXPECT_TRUE(summary("acme.dev").is_null());
  auto refused = run("dev " + shell_quote(folder.string()));
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("\"only signed packages\" is on"), std::string::npos) << refused.err;
  ASSERT_EQ(run("trust only-signed off").code, 0);
  EXPECT_TRUE(summary("acme.dev").is_object());

  // Recovery: a link left under a backup name by an interrupted swap comes back as the
  // extension's link when nothing took its place, or goes when something did.
  fs::rename(link, root_ / "extensions/acme.dev.bak-17");
  ASSERT_EQ(run("apply-pending").code, 0);
  EXPECT_TRUE(fs::is_symlink(link));
  // `symlink_status` looks at the link and not at its target, so even a link that points to
  // nothing would count as left behind.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "extensions/acme.dev.bak-17")));
  // Now the extension's link is in place and a backup exists beside it, so the backup is the one
  // that has to go. Deleting through it would empty the author's folder, which the last snapshot
  // would reveal.
  fs::create_directory_symlink(folder, root_ / "extensions/acme.dev.bak-18");
  ASSERT_EQ(run("apply-pending").code, 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "extensions/acme.dev.bak-18")));
  EXPECT_TRUE(fs::is_symlink(link));

  // Update: a package of the same eid replaces the link; the folder stays as it was.
  const fs::path v2 = root_ / "v2";
  // The new version is made in a copy, since editing the folder itself would spoil the comparison
  // at the end.
  fs::copy(folder, v2, fs::copy_options::recursive);
  Json meta = Json::parse(slurp(v2 / "meta.json"));
  meta["version"] = "2.0.0";
  spit(v2 / "meta.json", meta.dump());
  fs::path opk = root_ / "acme.dev-2.opk";
  ASSERT_EQ(pack(v2, opk).code, 0);
  // The package has to be enough by itself from here on.
  fs::remove_all(v2);
  ASSERT_EQ(run("install " + shell_quote(opk.string())).code, 0);
  auto applied = run("apply-pending");
  EXPECT_EQ(applied.code, 0) << applied.err;
  // The whole output is compared, so the update is the one action reported.
  EXPECT_EQ(applied.out, "installed `acme.dev` 2.0.0\n");
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(Json::parse(slurp(link / "meta.json"))["version"], "2.0.0");
  shown = summary("acme.dev");
  // The key is absent for an ordinary extension, not present with the value false.
  EXPECT_FALSE(shown.contains("development")) << shown.dump();
  EXPECT_EQ(snapshot(folder), before);
  // The link that was swapped out must not stay behind under a backup name either.
  for (const auto& e : fs::directory_iterator(root_ / "extensions"))
    EXPECT_FALSE(e.path().filename().string().starts_with("acme.dev.bak")) << e.path();
}

}  // namespace
