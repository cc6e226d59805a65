#pragma once
// What the reference market server offers: every `.opk` package of one folder, indexed by
// extension id at start, plus the source's own identity from `market.json`.
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "platform/result.h"

namespace veldra::market {

// `market.json` in the served folder: the answer of /meta.
struct MarketInfo {
  static constexpr std::string_view kRecordName = "MarketInfo";
  std::string rid;
  json::StringMap name;
  void read_fields(json::RecordReader& r);
};

struct Release {
  std::string version;
  // The native platform directory the package carries ("linux-x86_64", ...), or "any".
  std::string target;
  std::filesystem::path file;
};

struct Offer {
  std::string eid;
  json::StringMap name;
  json::StringMap description;
  std::vector<Release> releases;  // sorted by (version, target)
};

// The native platform directories a package carries: names of the directories directly
// under its top-level `native` directory that hold at least one file. Entry names may use
// "/" or "\" as separators. Empty when it carries no native library.
[[nodiscard]] Result<std::vector<std::string>> native_targets(
    const std::filesystem::path& package);

// The text of a language map for a language tag: the full tag, then its primary subtag
// (before the first "-"), then "default"; else `fallback`.
std::string pick_text(const json::StringMap& texts, std::string_view lang,
                      std::string_view fallback);

class Catalog {
 public:
  // Reads `market.json` and every `*.opk` directly in `root`. A package that cannot be
  // read, whose manifest is invalid, or whose eid or version cannot name a file, is
  // skipped with a warning; so is a second package offering a release already seen.
  [[nodiscard]] static Result<Catalog> load(const std::filesystem::path& root);

  const MarketInfo& info() const { return info_; }
  size_t package_count() const;

  // The /search answer: offers whose eid or any name contains `needle`, ignoring ASCII
  // case (an empty needle matches all), by eid, with texts picked for `lang`.
  json::Json search(std::string_view needle, std::string_view lang) const;
  // The package file of one release, or null when none matches.
  const std::filesystem::path* find(std::string_view eid, std::string_view version,
                                    std::string_view target) const;

 private:
  MarketInfo info_;
  std::map<std::string, Offer> offers_;
};

}  // namespace veldra::market
