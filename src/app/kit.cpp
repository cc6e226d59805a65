/*
 * Builds a starter extension project from the kit files held in the program. The eid and the
 * target folder are checked first, then each kit path is mapped to its place in the project, or
 * dropped when the options exclude it, and its markers are filled in. The whole set, with a
 * generated meta.json, is put together in memory before the first file is written. One library
 * name, derived from the eid, goes into the manifest, the file names and the texts, so that the
 * three agree.
 */
#include "app/kit.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/kit_files.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "registry/manifest.h"
#include "platform/result.h"

namespace veldra::app {
namespace {

namespace fs = std::filesystem;

// The search goes on after the inserted text, so a replacement that holds the marker itself is not
// expanded again: replacing a by aa turns aba into aabaa.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The library's base name: the eid's characters that C names and file names share.
std::string lib_name(const std::string& eid) {
  std::string out;
  for (char c : eid) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  // A C name cannot begin with a digit, so 3d-view becomes x3d_view.
  if (out.empty() || std::isdigit(static_cast<unsigned char>(out[0]))) out = "x" + out;
  return out;
}

// A package name npm accepts: lower case, no spaces.
std::string package_name(const std::string& eid) {
  std::string out;
  for (char c : eid) {
    const auto u = static_cast<unsigned char>(c);
    // Dots and hyphens stay, and any other character that is not a letter or digit turns into a
    // hyphen: My_Tool.v2 gives my-tool.v2.
    out += std::isalnum(u) ? static_cast<char>(std::tolower(u)) : (c == '.' || c == '-' ? c : '-');
  }
  return out;
}

// Where a kit file goes in the project ("" when it does not belong to this choice).
std::string destination(std::string_view source, const NewOptions& o) {
  // A path that matches no branch reaches the last return and is left out without a message, so a
  // kit file added outside these places needs a branch of its own.
  auto under = [&](std::string_view prefix) { return source.starts_with(prefix); };
  if (under("kit/template/common/")) {
    std::string rest(source.substr(std::string_view("kit/template/common/").size()));
    return rest == "gitignore" ? ".gitignore" : rest;
  }
  if (under("kit/template/page/"))
    return o.page ? std::string(source.substr(std::string_view("kit/template/page/").size())) : "";
  if (under("kit/template/native/"))
    return o.native ? std::string(source.substr(std::string_view("kit/template/native/").size()))
                    : "";
  if (source == "kit/types/quarn.d.ts") return o.page ? "types/quarn.d.ts" : "";
  if (source == "kit/stub/quarn-stub.js") return o.page ? "test/quarn-stub.js" : "";
  if (source == "examples/page-module/quarn-shared-libraries.js")
    return o.page ? "quarn-shared-libraries.js" : "";
  if (source == "include/quarn/quarn_ext.h") return o.native ? "native/include/quarn/quarn_ext.h" : "";
  return "";
}

std::string manifest(const std::string& eid, const std::string& lib, const NewOptions& o) {
  nlohmann::ordered_json m;
  m["eid"] = eid;
  m["version"] = "1.0.0";
  m["name"] = {{"default", eid}};
  m["description"] = {{"default", "Made with veldra-cli new."}};
  if (o.page) m["ui"] = {{"entry", "dist/index.js"}};
  // Packing looks for the library under native/ by this lib value plus the platform's suffix.
  // array() keeps provides a list although it holds a single capability.
  if (o.native)
    m["capabilities"] = {{"provides", nlohmann::ordered_json::array({{{"id", eid}, {"lib", lib}, {"abi", 1}}})}};
  return m.dump(2) + "\n";
}

}  // namespace

Result<std::vector<std::string>> write_new_extension(
    const fs::path& dir, const std::string& eid, const NewOptions& options) {
  if (auto ok = registry::check_path_segment("eid", eid); !ok) return std::unexpected(ok.error());
  // The eid also becomes a C file name, an npm package name and a JS string.
  if (!std::all_of(eid.begin(), eid.end(), [](char c) {
        // None of these characters needs escaping in a JS or JSON string, which lets the markers
        // below be filled with the eid as it is.
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
      }))
    return std::unexpected(fmt::format(
        "eid {}: use letters, digits, '.', '-' and '_' only", registry::quoted(eid)));
  std::error_code ec;
  if (fs::exists(dir, ec) && !(fs::is_directory(dir, ec) && fs::is_empty(dir, ec)))
    return std::unexpected(
        fmt::format("{} exists and is not an empty folder", platform::display(dir)));

  const std::string lib = lib_name(eid);
  // Both variants define a variable named text, so code after the marker can use it whichever was
  // chosen.
  const std::string greet_body =
      options.native ? "  // Keep the capability object in a variable: never await the object itself.\n"
                       "  const native = context.getCapability(EID);\n"
                       "  const { text } = await native.greet({});"
                     : "  const text = 'Hello from the page';";
  std::vector<std::pair<std::string, std::string>> files;
  files.emplace_back("meta.json", manifest(eid, lib, options));
  for (const auto& f : kit_files()) {
    std::string to = destination(f.path, options);
    if (to.empty()) continue;
    std::string text(f.content);
    replace_all(to, "__LIB__", lib);
    // Files from outside the template folders are copied as they are; only their target path has
    // its marker filled.
    if (!f.path.starts_with("kit/template/")) {
      files.emplace_back(std::move(to), std::move(text));
      continue;
    }
    replace_all(text, "__NATIVE_COMMENT__",
                options.native ? " that asks its native capability for a text" : "");
    replace_all(text, "__GREET_BODY__", greet_body);
    // The page text repeats the literal in greet_body, so the two must change together.
    replace_all(text, "__EXPECTED_TEXT__",
                options.native ? "'Hello from the stub'" : "'Hello from the page'");
    replace_all(text, "__EID__", eid);
    replace_all(text, "__LIB__", lib);
    replace_all(text, "__PKG__", package_name(eid));
    replace_all(text, "__NAME__", eid);
    files.emplace_back(std::move(to), std::move(text));
  }

  std::vector<std::string> written;
  for (const auto& [name, text] : files) {
    const fs::path path = dir / name;
    fs::create_directories(path.parent_path(), ec);
    if (ec)
      return std::unexpected(fmt::format("create {}: {}", platform::display(path.parent_path()),
                                         platform::system_error_text(ec.value())));
    if (auto ok = platform::write_file_atomic(path, text); !ok)
      return std::unexpected(fmt::format("write {}: {}", platform::display(path), ok.error()));
    written.push_back(name);
  }
  // Sorted, so the answer does not depend on the order of the kit.
  std::sort(written.begin(), written.end());
  return written;
}

}  // namespace veldra::app
