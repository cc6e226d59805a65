/*
 * Checks an extension folder and writes it as one package archive, signed when a key file is
 * given. The manifest is read first because the page, library and icon checks work from the folder
 * it describes. Problems take two paths: one that makes further checks pointless returns through
 * fail at once, while the others gather in a shared list of findings that is sorted into errors
 * and warnings before anything is written. Only then are the key loaded, the files collected, the
 * output path checked and the archive written. Finally the archive is read back as an installer
 * would read it.
 */
#include "app/pack.h"

#include "app/pack_check.h"

#include <elf.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <system_error>

#include "platform/files.h"
#include "platform/paths.h"
#include "registry/manifest.h"
#include "install/opk_meta.h"
#include "install/signing.h"
#include "platform/signature.h"
#include "zip/zip.h"
#include "platform/result.h"

namespace veldra::app {
namespace {

namespace fs = std::filesystem;
using platform::display;

// Libraries under native/linux-x86_64 are loaded by a 64-bit x86 process.
constexpr uint16_t kNativeMachine = EM_X86_64;

// Puts the common prefix on a message that has no rule name. The overload with a rule and advice
// renders a finding first and then comes through here, so both kinds of error start alike.
std::unexpected<std::string> fail(std::string text) {
  return std::unexpected("pack: " + std::move(text));
}

// A finding that stops the package at once (nothing after it could be checked).
std::unexpected<std::string> fail(const std::string& rule, std::string text,
                                  std::string_view advice) {
  return fail(render_finding({true, rule, std::move(text), std::string(advice)}));
}

std::string error_text(const std::error_code& ec) {
  return platform::system_error_text(ec.value());
}

// The separator goes before an item, except the first, so an empty list gives [] and there is no
// trailing comma.
std::string declared_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + registry::quoted(items[i]);
  return out + "]";
}

// A path given by the manifest must name something inside the folder, or the package
// could not carry it.
bool stays_inside(const std::string& relative) {
  const fs::path p = fs::path(relative).lexically_normal();
  if (p.empty() || p.is_absolute()) return false;
  const auto first = *p.begin();
  return first != ".." && first != ".";
}

constexpr std::string_view kEntryAdvice =
    "set ui.entry to the built module's path inside the folder (the kit builds dist/index.js)";

// Does nothing for an extension without a page. A missing or unreadable entry ends the packing
// here, since there is no text to look at; what check_module_text finds in the text goes into
// findings, so the later checks still run.
Result<> check_page_entry(const fs::path& dir, const registry::Manifest& m,
                                                  std::vector<Finding>& findings) {
  if (!m.ui) return {};
  if (!stays_inside(m.ui->entry))
    return fail("entry-outside",
                fmt::format("ui.entry `{}` lies outside the extension folder", m.ui->entry),
                kEntryAdvice);
  const fs::path entry = dir / m.ui->entry;
  std::error_code ec;
  // status follows links, so an entry that is a link to a built module counts as the file it
  // points to.
  const auto st = fs::status(entry, ec);
  if (!fs::exists(st))
    return fail("entry-missing",
                fmt::format("extension `{}` declared ui.entry `{}` which does not exist on disk",
                            m.eid, display(entry)),
                kEntryAdvice);
  if (!fs::is_regular_file(st))
    return fail("entry-missing", fmt::format("ui.entry `{}` is not a file", display(entry)),
                kEntryAdvice);
  auto text = platform::read_file(entry);
  if (!text) return fail("entry-missing", fmt::format("read {}: {}", display(entry), text.error()), kEntryAdvice);
  check_module_text(*text, m.ui->entry, findings);
  return {};
}

constexpr std::string_view kLibAdvice = "build it as an x86-64 shared library (-shared -fPIC)";

// The header check that catches a library built for another machine or not linked as a
// shared object, which the host could only report as a failed load on the user's machine.
Result<> check_elf_library(const fs::path& lib) {
  // The header starts zeroed and the byte count is compared with its full size, so a file shorter
  // than an ELF header is reported as not ELF rather than judged by half-filled fields.
  Elf64_Ehdr h{};
  std::ifstream in(lib, std::ios::binary);
  in.read(reinterpret_cast<char*>(&h), sizeof h);
  const bool is_elf = in.gcount() == static_cast<std::streamsize>(sizeof h) &&
                      std::memcmp(h.e_ident, ELFMAG, SELFMAG) == 0;
  if (!is_elf)
    return fail("lib-format", fmt::format("{} is not an ELF shared library", display(lib)),
                kLibAdvice);
  // The class and byte order are tested before e_machine: the struct is read as raw bytes, so its
  // wider fields make sense only once the file is known to be 64-bit and little-endian.
  if (h.e_ident[EI_CLASS] != ELFCLASS64 || h.e_ident[EI_DATA] != ELFDATA2LSB ||
      h.e_machine != kNativeMachine)
    return fail("lib-format",
                fmt::format("{} is not built for {}", display(lib), platform::kNativeDir),
                kLibAdvice);
  // An object file from a compile without the link step has type ET_REL and stops here.
  if (h.e_type != ET_DYN)
    return fail("lib-format", fmt::format("{} is not a shared library", display(lib)), kLibAdvice);
  return {};
}

// Goes through the declared capabilities in manifest order. A bad library name, a missing file or
// a wrong format returns at once, while check_native_library adds to findings and lets the loop
// reach the next capability.
Result<> check_capabilities(const fs::path& dir,
                                                    const registry::Manifest& m,
                                                    const PackOptions& options,
                                                    std::vector<Finding>& findings) {
  if (!m.capabilities) return {};
  NativeCheckOptions native;
  native.load = options.load_libraries;
  for (const auto& cap : m.capabilities->provides) {
    // A capability for another platform gives a warning, not an error, and is skipped before its
    // file is looked for, so a package can declare libraries that this machine cannot check.
    if (!registry::platform_matches(cap.platform)) {
      findings.push_back(
          {false, "cap-platform",
           fmt::format("capability `{}` does not apply to {}; its library is not checked", cap.id,
                       platform::kPlatformName),
           "nothing to do if the capability is meant for other platforms only"});
      continue;
    }
    // `lib` is a base name: a directory part would make the host look outside native/.
    if (auto ok = registry::check_path_segment("lib", cap.lib); !ok)
      return fail("lib-name", fmt::format("capability `{}`: {}", cap.id, ok.error()),
                  "`lib` is the library's base name, without folder and suffix");
    // A lib of demo is looked for as demo plus the platform's library suffix, in the platform's
    // own folder under native/. The name check above must come first, because lib is joined into
    // the path unchanged.
    const fs::path lib =
        dir / "native" / platform::kNativeDir / (cap.lib + std::string(platform::kLibSuffix));
    std::error_code ec;
    if (!fs::is_regular_file(lib, ec))
      return fail(
          "lib-missing",
          fmt::format("{}: capability `{}` lib not found at {}", m.eid, cap.id, display(lib)),
          "put the built library there, or correct `lib`");
#ifdef _WIN32
    if (auto problem = pe_library_problem(platform::read_file(lib).value_or("")))
      return fail("lib-format", fmt::format("{} {}", display(lib), *problem),
                  "build it as an x86-64 DLL");
#else
    if (auto ok = check_elf_library(lib); !ok) return ok;
#endif
    // Runs only after the format check has passed, so a file of the wrong kind is never handed on
    // for the deeper check, which gets the load option through native.
    check_native_library(lib, cap, native, findings);
  }
  return {};
}

constexpr std::string_view kManifestAdvice =
    "meta.json needs eid, version and name (an object of texts by language tag)";

// The manifest read as this program reads it at discovery and at install.
Result<registry::Manifest> read_manifest(const fs::path& dir,
                                                             std::vector<Finding>& findings) {
  const fs::path meta = dir / "meta.json";
  auto bytes = registry::read_meta_file(meta);
  if (!bytes)
    return fail("manifest-read", fmt::format("read {}: {}", display(meta), bytes.error()),
                "an extension folder holds meta.json at its top");
  auto manifest = registry::parse_manifest(*bytes);
  if (!manifest)
    return fail("manifest-parse",
                fmt::format("failed to parse manifest `{}`: {}", display(meta), manifest.error()),
                kManifestAdvice);
  // The same bytes go through the install parser as well, since a manifest accepted by one reader
  // may still be refused by the other. Its result is dropped; only success matters here.
  if (auto opk = registry::parse_opk_meta(*bytes); !opk)
    return fail("manifest-parse", opk.error(),
                "eid and version name folders: no separators, no dots alone, no blanks around");
  // Markers and the market name files after the version.
  if (auto ok = registry::check_path_segment("version", manifest->version); !ok)
    return fail("manifest-parse", ok.error(),
                "eid and version name folders: no separators, no dots alone, no blanks around");
  // From here on the manifest is usable, so problems are collected instead of returned and the
  // author sees them together with those of the later checks.
  check_manifest_keys(*bytes, findings);
  check_sandbox(*manifest, findings);
  // The list is dereferenced in the message, so platform_matches has to answer true for a manifest
  // without platforms. The result is a warning: a package for other platforms can still be made
  // here.
  if (!registry::platform_matches(manifest->platforms))
    findings.push_back(
        {false, "manifest-platforms",
         fmt::format("`platforms` does not list {}: this program will not load the "
                     "extension (declared: {})",
                     platform::kPlatformName, declared_list(*manifest->platforms)),
         fmt::format("add \"{}\" to `platforms`, or leave it out to claim every platform",
                     platform::kPlatformName)});
  return manifest;
}

Result<> check_icon(const fs::path& dir) {
  const fs::path icon = dir / "icon.svg";
  std::error_code ec;
  // The icon is optional, so a folder without one passes.
  if (!fs::exists(icon, ec)) return {};
  auto text = platform::read_file(icon);
  if (!text) return fail(fmt::format("read {}: {}", display(icon), text.error()));
  // Discovery skips an extension whose icon is not UTF-8 text.
  if (!platform::is_valid_utf8(*text))
    return fail("icon-text", fmt::format("{} is not valid UTF-8 text", display(icon)),
                "save the SVG as UTF-8: this program skips an extension whose icon is not");
  return {};
}


// An empty source is the mark of a directory entry; write_archive and the key file check both go
// by it.
struct Entry {
  std::string name;  // archive name, "/" separated
  fs::path source;   // empty for a directory entry
};

// Compares the files themselves, not their spelling, so a relative path, an absolute path and a
// link to one file all match. If out does not exist yet the answer is false, and nothing is left
// out on its account.
bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

// Every file of the folder (links to files are stored as the file they point to) and every
// empty directory, meta.json first and the rest in name order.
Result<std::vector<Entry>> collect_entries(const fs::path& dir,
                                                               const fs::path& out) {
  // Files and directories are gathered apart, because which directories are empty is known only
  // after the whole walk.
  std::vector<Entry> files;
  std::set<std::string> dirs;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec), end;
  if (ec) return fail(fmt::format("read {}: {}", display(dir), error_text(ec)));
  // An error while advancing ends the loop and stays in ec, which is why ec is looked at again
  // after the loop: a walk cut short must not pass as a complete list.
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    const std::string name = path.lexically_relative(dir).generic_string();
    // The installer splits names at both separators.
    if (name.find('\\') != std::string::npos)
      return fail("file-name",
                  fmt::format("{}: a file name holding `\\` would be split into folders on install",
                              display(path)),
                  "rename the file without a backslash");
    // link describes the entry itself and target what it points to; both are needed to tell a link
    // to nothing or to a directory from a plain file.
    const auto link = it->symlink_status(ec);
    if (ec) break;
    const auto target = it->status(ec);
    if (fs::is_symlink(link) && !fs::exists(target))
      return fail("file-link", fmt::format("{} is a link to nothing", display(path)),
                  "remove the link or restore what it points to");
    // The outcome of status is already in target, so its error code is dropped. An entry that
    // could not be examined is neither a directory nor a regular file and fails below.
    ec.clear();
    if (fs::is_directory(target)) {
      // The iterator does not go into linked directories by default, so without this refusal the
      // link would be packed as an empty directory and its files would be missing.
      if (fs::is_symlink(link))
        return fail("file-link",
                    fmt::format("{} links to a directory; put the files themselves in the folder",
                                display(path)),
                    "a package holds files, not links: copy the folder in");
      dirs.insert(name);
      continue;
    }
    if (!fs::is_regular_file(target))
      return fail(fmt::format("{} is not a regular file", display(path)));
    // An output written into the folder by an earlier run must not be packed into the new one.
    if (same_file(path, out)) continue;
    if (name.starts_with("_quarn/"))
      return fail("file-reserved",
                  fmt::format("{}: the folder _quarn/ is reserved for the package signature",
                              display(path)),
                  "move the file to another folder");
    files.push_back({name, path});
  }
  if (ec) return fail(fmt::format("read {}: {}", display(dir), error_text(ec)));

  // Directories that hold files come with their files; only empty ones need an entry.
  for (const auto& f : files) {
    // For a/b/c.txt this removes a/b and then a. A folder that holds nothing but empty folders
    // keeps its entry, as no file name implies it.
    for (fs::path p = fs::path(f.name).parent_path(); !p.empty(); p = p.parent_path())
      dirs.erase(p.generic_string());
  }
  std::vector<Entry> entries = std::move(files);
  for (const auto& d : dirs) entries.push_back({d + "/", {}});
  // Names compare byte by byte, so the order does not depend on how the file system lists the
  // folder. Only the meta.json at the top goes first; one in a subfolder sorts like any other
  // name.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    const bool am = a.name == "meta.json", bm = b.name == "meta.json";
    return am != bm ? am : a.name < b.name;
  });
  return entries;
}

// The archive goes to a temporary file beside `out`, renamed over it once complete, so a
// failure leaves any previous `out` as it was. With a key, every file is hashed as it is
// added and the signature file comes last.
Result<> write_archive(const fs::path& out,
                                               const std::vector<Entry>& entries,
                                               const registry::Manifest& manifest,
                                               const PackOptions& options,
                                               const std::optional<platform::SigningKey>& key,
                                               PackResult& result) {
  auto zip = zip::Writer::create(out);
  if (!zip) return fail(zip.error());
  install::Statement statement{manifest.eid, manifest.version, {}, options.seq, {}};
  for (const auto& e : entries) {
    // Directory entries carry no content: they are not hashed, not listed in the signed statement
    // and not counted in the result.
    if (e.source.empty()) {
      if (auto ok = zip->add_dir(e.name); !ok) return fail(fmt::format("add {}: {}", e.name, ok.error()));
      continue;
    }
    auto bytes = platform::read_file(e.source);
    if (!bytes) return fail(fmt::format("read {}: {}", display(e.source), bytes.error()));
    if (auto ok = zip->add_file(e.name, *bytes, {.deflate = true, .level = 9}); !ok)
      return fail(fmt::format("add {}: {}", e.name, ok.error()));
    if (key) {
      // The statement lists the normalised name, not the name as collected, and the digest is
      // taken of the uncompressed bytes, the same buffer that was just added.
      auto path = zip::normalise_entry_name(e.name);
      if (!path) return fail(path.error());
      statement.files.push_back({std::move(*path), platform::sha256_hex(*bytes)});
    }
    // The totals cover the extension's own files at their uncompressed size; the signature file
    // added below is not counted.
    result.files += 1;
    result.bytes += bytes->size();
  }
  if (key) {
    // The target is computed from the complete file list, so it has to wait until the loop is
    // done.
    statement.target = install::statement_target(statement.files);
    install::Signature signature;
    signature.key_der = key->public_der;
    // The rendered text is kept and signed as one string, so the stored statement is byte for byte
    // what the signature covers.
    signature.statement = install::render_statement(statement);
    auto sig = platform::sign_es256(*key, signature.statement);
    if (!sig) return fail(sig.error());
    signature.sig = std::move(*sig);
    if (auto ok = zip->add_file(install::kSignaturePath, install::signature_json(signature));
        !ok)
      return fail(fmt::format("add {}: {}", install::kSignaturePath, ok.error()));
    result.fingerprint = install::fingerprint(key->public_der);
  }
  if (auto ok = zip->finish(); !ok) return fail(ok.error());
  return {};
}

// An existing output is replaced only when it is a package itself: a mistyped output
// path must not overwrite the manifest or any other file the author keeps.
Result<> check_replaceable(const fs::path& out) {
  std::error_code ec;
  if (!fs::exists(out, ec)) return {};
  char magic[4] = {};
  std::ifstream in(out, std::ios::binary);
  in.read(magic, sizeof magic);
  // An empty file holds nothing to lose and may be replaced. The test for four bytes keeps a
  // shorter file from matching on its zeroed rest.
  const bool empty = in.gcount() == 0;
  // PK followed by 3 4 begins a zip with entries; PK followed by 5 6 begins a zip that has none.
  const bool zip = in.gcount() == 4 && magic[0] == 'P' && magic[1] == 'K' &&
                   ((magic[2] == 3 && magic[3] == 4) || (magic[2] == 5 && magic[3] == 6));
  if (empty || zip) return {};
  return fail(fmt::format("{} exists and is not a package; not replacing it", display(out)));
}

}  // namespace

// On success the result holds the counts, the archive size, the warnings and, for a signed
// package, the key's fingerprint. Errors come back as text, with one line for each collected
// finding.
Result<PackResult> pack_extension(const fs::path& dir, const fs::path& out,
                                                      const PackOptions& options) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return fail(fmt::format("{} is not a directory", display(dir)));
  if (fs::is_directory(out, ec)) return fail(fmt::format("{} is a directory", display(out)));

  PackResult result;
  std::vector<Finding> findings;
  // Has to run first: the page and capability checks need the parsed manifest, and all of them add
  // to the same findings.
  auto manifest = read_manifest(dir, findings);
  if (!manifest) return std::unexpected(manifest.error());
  result.eid = manifest->eid;
  result.version = manifest->version;
  if (auto ok = check_page_entry(dir, *manifest, findings); !ok) return std::unexpected(ok.error());
  if (auto ok = check_capabilities(dir, *manifest, options, findings); !ok)
    return std::unexpected(ok.error());
  if (auto ok = check_icon(dir); !ok) return std::unexpected(ok.error());
  // Every error found so far is reported together, one line each.
  std::string errors;
  // Errors are joined into one text and end the packing below. Warnings travel in result, so they
  // reach the caller only when the package is made.
  for (const auto& f : findings) {
    if (f.error)
      errors += (errors.empty() ? "pack: " : "\npack: ") + render_finding(f);
    else
      result.warnings.push_back(render_finding(f));
  }
  if (!errors.empty()) return std::unexpected(errors);
  std::optional<platform::SigningKey> key;
  // The key is loaded before the folder is walked, so an unreadable or malformed key file stops
  // the run before any output is written.
  if (options.key_file) {
    auto text = platform::read_file(*options.key_file);
    if (!text) return fail(fmt::format("read {}: {}", display(*options.key_file), text.error()));
    auto loaded = platform::load_signing_key(*text);
    if (!loaded) return fail(fmt::format("{}: {}", display(*options.key_file), loaded.error()));
    key = std::move(*loaded);
  }

  auto entries = collect_entries(dir, out);
  if (!entries) return std::unexpected(entries.error());
  if (options.key_file) {
    // Directory entries have no source to compare. The comparison follows links, so a link in the
    // folder that points to a key kept elsewhere is refused as well.
    for (const auto& e : *entries)
      if (!e.source.empty() && same_file(e.source, *options.key_file))
        return fail(fmt::format("the key file {} lies inside the folder and would be packed",
                                display(*options.key_file)));
  }
  // Must come before write_archive, which replaces out. With out given as the folder's own
  // meta.json, collect_entries has skipped that file, and this check is what refuses to overwrite
  // it.
  if (auto ok = check_replaceable(out); !ok) return std::unexpected(ok.error());
  if (auto ok = write_archive(out, *entries, *manifest, options, key, result); !ok)
    return std::unexpected(ok.error());

  // Read the result back with the installer's own reader: names it would refuse (case or
  // composition twins, trailing dots or blanks, control characters) fail here.
  auto meta = install::read_opk_meta_bytes(out);
  // The new archive already stands at out by now, so one that does not read back is removed rather
  // than left looking like a finished package.
  if (!meta) {
    fs::remove(out, ec);
    return fail("the written package does not read back: " + meta.error());
  }
  // Taken from the finished file, so it includes the signature and the zip structure, unlike the
  // uncompressed total in bytes.
  result.archive_bytes = fs::file_size(out, ec);
  return result;
}

}  // namespace veldra::app
