/*
 * Turns a folder of packages into an in-memory index and answers lookups from it. Loading reads
 * the source's identity first, then collects and sorts the package files, feeds them one by one
 * into a map of offers keyed by extension id, and finally sorts the releases of each offer. Search
 * and find only read that map afterwards, so a loaded catalog needs no further disk access to
 * answer them. A broken package costs only itself and a warning, while an unusable identity file
 * or folder listing fails the whole load.
 */
#include "catalog.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <set>

#include "install/opk_meta.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "registry/manifest.h"
#include "zip/zip.h"
#include "platform/result.h"

namespace veldra::market {
namespace fs = std::filesystem;
namespace {

// Works on ASCII alone, whatever the locale: bytes of 0x80 and above pass through, so accented
// letters in UTF-8 names match only byte for byte.
char lower_ascii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool contains_ignoring_case(std::string_view haystack, std::string_view needle) {
  // Needed for an empty haystack too: the search below would then return its end and report no
  // match.
  if (needle.empty()) return true;
  auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                        [](char a, char b) { return lower_ascii(a) == lower_ascii(b); });
  return it != haystack.end();
}

// Names in every language are tried, not just the requested one, so a hit may be shown under a
// name that does not contain the needle.
bool offer_matches(const Offer& offer, std::string_view needle) {
  if (contains_ignoring_case(offer.eid, needle)) return true;
  return std::any_of(offer.name.begin(), offer.name.end(),
                     [&](const auto& kv) { return contains_ignoring_case(kv.second, needle); });
}

void warn(std::string_view message) {
  log::write(log::Level::warn, "market", message);
}

// Adds one package's releases, or says why it is skipped.
void add_package(std::map<std::string, Offer>& offers, const fs::path& file) {
  const std::string shown = platform::display(file);
  auto bytes = install::read_opk_meta_bytes(file);
  if (!bytes) return warn(fmt::format("skipping {}: {}", shown, bytes.error()));
  auto manifest = registry::parse_manifest(*bytes);
  if (!manifest)
    return warn(fmt::format("skipping {}: parse meta.json: {}", shown, manifest.error()));
  for (auto [kind, value] :
       {std::pair{"eid", &manifest->eid}, std::pair{"version", &manifest->version}}) {
    if (auto ok = registry::check_path_segment(kind, *value); !ok)
      return warn(fmt::format("skipping {}: {}", shown, ok.error()));
  }
  auto targets = native_targets(file);
  if (!targets) return warn(fmt::format("skipping {}: {}", shown, targets.error()));
  // Gives a package without native code one release, so the loop below has at least one target to
  // add.
  if (targets->empty()) targets->push_back("any");

  // Looking up creates the offer when it is new, so this comes after every check that can skip the
  // package; an earlier lookup would leave an empty offer behind.
  Offer& offer = offers[manifest->eid];
  // The first accepted file in path order sets the name and description; later packages of the
  // same eid only add releases.
  if (offer.eid.empty()) {
    offer.eid = manifest->eid;
    offer.name = manifest->name;
    offer.description = manifest->description;
  }
  // One release per target, all pointing at the same file: version 1.2.0 with two native
  // directories becomes two releases. A duplicate drops only that target, and the package's others
  // are still offered.
  for (const std::string& target : *targets) {
    auto same = [&](const Release& r) {
      return r.version == manifest->version && r.target == target;
    };
    if (std::any_of(offer.releases.begin(), offer.releases.end(), same)) {
      warn(fmt::format("skipping {} for `{}` {} {}: release already offered", shown, offer.eid,
                       manifest->version, target));
      continue;
    }
    offer.releases.push_back({manifest->version, target, file});
  }
  if (offer.releases.empty()) offers.erase(manifest->eid);
}

}  // namespace

void MarketInfo::read_fields(json::RecordReader& r) {
  r.required("rid", rid);
  r.defaulted("name", name);
}

Result<std::vector<std::string>> native_targets(const fs::path& package) {
  auto archive = zip::Reader::open(package);
  if (!archive)
    return std::unexpected(
        fmt::format("read zip {}: {}", platform::display(package), archive.error()));
  // A set, because many files may share a directory; it also makes the result sorted and free of
  // repeats.
  std::set<std::string> dirs;
  for (const zip::Entry& entry : archive->entries()) {
    if (entry.is_dir) continue;
    const std::string& name = entry.path;
    if (!name.starts_with("native/")) continue;
    // 7 is the length of "native/". For "native/linux-x86_64/libfoo.so" the rest is
    // "linux-x86_64/libfoo.so", the slash is at 12, and the directory is "linux-x86_64".
    std::string_view rest = std::string_view(name).substr(7);
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) continue;  // a file directly under native/
    std::string_view dir = rest.substr(0, slash);
    std::string_view file = rest.substr(slash + 1);
    if (file.empty()) continue;
    if (!registry::check_path_segment("target", dir)) continue;
    dirs.emplace(dir);
  }
  return std::vector<std::string>(dirs.begin(), dirs.end());
}

std::string pick_text(const json::StringMap& texts, std::string_view lang,
                      std::string_view fallback) {
  auto lookup = [&](std::string_view key) -> const std::string* {
    auto it = texts.find(std::string(key));
    return it == texts.end() ? nullptr : &it->second;
  };
  if (!lang.empty()) {
    if (auto* t = lookup(lang)) return *t;
    // "pt-BR" is retried as "pt". A tag without "-" yields itself again, which merely repeats the
    // failed lookup.
    if (auto* t = lookup(lang.substr(0, lang.find('-')))) return *t;
  }
  if (auto* t = lookup("default")) return *t;
  return std::string(fallback);
}

Result<Catalog> Catalog::load(const fs::path& root) {
  Catalog catalog;
  const fs::path info_path = root / "market.json";
  auto text = platform::read_file(info_path);
  if (!text)
    return std::unexpected(fmt::format("read {}: {}", platform::display(info_path), text.error()));
  auto info = json::read_record<MarketInfo>(std::string_view(*text));
  if (!info)
    return std::unexpected(fmt::format("parse {}: {}", platform::display(info_path), info.error()));
  if (info->rid.empty())
    return std::unexpected(fmt::format("{}: empty `rid`", platform::display(info_path)));
  catalog.info_ = std::move(*info);

  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".opk" && it->is_regular_file()) files.push_back(it->path());
  }
  // A listing error also ends the loop, so it is checked here; otherwise a partly read folder
  // would pass for a complete one.
  if (ec) return std::unexpected(fmt::format("list {}: {}", platform::display(root), ec.message()));
  std::sort(files.begin(), files.end());  // the first file wins a duplicate release
  for (const fs::path& file : files) add_package(catalog.offers_, file);
  for (auto& [eid, offer] : catalog.offers_) {
    // Versions compare as plain text, so "1.10.0" comes before "1.9.0".
    std::sort(offer.releases.begin(), offer.releases.end(), [](const Release& a, const Release& b) {
      return std::tie(a.version, a.target) < std::tie(b.version, b.target);
    });
  }
  return catalog;
}

size_t Catalog::package_count() const {
  // Counts distinct files, since a package with several targets appears in several releases.
  std::set<fs::path> files;
  for (const auto& [eid, offer] : offers_)
    for (const Release& r : offer.releases) files.insert(r.file);
  return files.size();
}

json::Json Catalog::search(std::string_view needle, std::string_view lang) const {
  json::Json results = json::Json::array();
  for (const auto& [eid, offer] : offers_) {
    if (!offer_matches(offer, needle)) continue;
    json::Json releases = json::Json::array();
    for (const Release& r : offer.releases)
      releases.push_back(json::Json{{"version", r.version}, {"target", r.target}});
    json::Json result = json::Json::object();
    result["eid"] = eid;
    result["name"] = pick_text(offer.name, lang, eid);
    result["description"] = pick_text(offer.description, lang, "");
    result["releases"] = std::move(releases);
    results.push_back(std::move(result));
  }
  json::Json out = json::Json::object();
  out["results"] = std::move(results);
  return out;
}

// Matches exactly, so a package without native code is found only under the target "any". The
// pointer leads into this catalog, and the caller must keep the catalog alive while using it.
const fs::path* Catalog::find(std::string_view eid, std::string_view version,
                              std::string_view target) const {
  auto it = offers_.find(std::string(eid));
  if (it == offers_.end()) return nullptr;
  for (const Release& r : it->second.releases)
    if (r.version == version && r.target == target) return &r.file;
  return nullptr;
}

}  // namespace veldra::market
