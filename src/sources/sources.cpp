/*
 * Maintains the list of market sources in the shell configuration and asks a source who it is
 * through its /meta record. Changes follow one pattern: load the configuration, edit the list in
 * memory, save it; an error before the save leaves the stored list as it was. add_source() and
 * refresh_source() take rid and name from fetch_meta(), which revalidates a cached answer by its
 * etag and falls back on the cached body when the market answers 304.
 */
#include "sources/sources.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "log/log.h"
#include "platform/files.h"
#include "platform/layout.h"
#include "platform/paths.h"
#include "http/http_client.h"
#include "sources/search.h"
#include "sources/text.h"
#include "platform/result.h"

namespace veldra::sources {
namespace {

// Only `text` is folded to lower case, so `prefix` must be passed in lower case. The folding
// covers ASCII letters and does not depend on the locale.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

void MetaResponse::read_fields(json::RecordReader& r) {
  // This only demands that the field is there; fetch_meta() refuses a blank one after trimming.
  r.required("rid", rid);
  r.defaulted("name", name);
}

namespace {

// The last /meta answer of one URL with its validator, kept under
// <data root>/caches/sources/<hash of the URL>.json so the next ask can revalidate.
struct MetaCache {
  static constexpr std::string_view kRecordName = "MetaCache";
  std::string url;
  std::string etag;
  std::string body;
  void read_fields(json::RecordReader& r) {
    r.required("url", url);
    r.required("etag", etag);
    r.required("body", body);
  }
};

// Different URLs can hash to the same file name. The file therefore stores its URL, which
// read_meta_cache() compares, and a later write for the other URL simply takes the file over.
std::filesystem::path meta_cache_path(std::string_view meta_url) {
  uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a, 64 bits
  for (unsigned char c : meta_url) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return platform::sources_cache_dir(platform::data_root()) / fmt::format("{:016x}.json", h);
}

// The cached answer of exactly this URL, or nothing (missing, unreadable, another URL).
std::optional<MetaCache> read_meta_cache(std::string_view meta_url) {
  auto text = platform::read_file(meta_cache_path(meta_url));
  if (!text) return std::nullopt;
  auto cached = json::read_record<MetaCache>(std::string_view(*text));
  // An entry without an etag counts as no entry, since it gives the server nothing to revalidate
  // against.
  if (!cached || cached->url != meta_url || cached->etag.empty()) return std::nullopt;
  return std::move(*cached);
}

// Best effort: a cache that cannot be written only costs a full answer next time.
void write_meta_cache(const std::string& meta_url, const std::string& etag,
                      const std::string& body) {
  const auto path = meta_cache_path(meta_url);
  std::error_code ec;
  // The error_code form keeps a failure here from throwing; the write below reports through its
  // own result.
  std::filesystem::create_directories(path.parent_path(), ec);
  json::Json j = {{"url", meta_url}, {"etag", etag}, {"body", body}};
  // With the replace handler, dump() substitutes invalid UTF-8 instead of throwing, so odd bytes
  // in the body cannot break the caller's fetch.
  auto written = platform::write_file_atomic(
      path, j.dump(2, ' ', false, json::Json::error_handler_t::replace));
  if (!written)
    log::warn(fmt::format("sources: meta cache {} not written: {}", platform::display(path),
                          written.error()));
}

}  // namespace

// `base` must come without a trailing slash, because "/meta" is appended as it is.
Result<MetaResponse> fetch_meta(std::string_view base) {
  std::string meta_url = fmt::format("{}/meta", base);
  auto cached = read_meta_cache(meta_url);
  auto request = document_request("meta");
  // The etag goes out only when its body is at hand, since a 304 answer brings no body of its own.
  if (cached) request.etag = cached->etag;
  auto answer = download(meta_url, request);
  if (!answer) return std::unexpected(answer.error());
  std::string body = std::move(answer->body);
  // After this step a 304 follows the same path as a full answer, so the cached body is parsed and
  // checked again.
  if (answer->status == 304) {
    if (!cached)
      return std::unexpected(fmt::format(
          "market answered 304 (not modified) to {}, but nothing of it is cached", meta_url));
    body = std::move(cached->body);
  }
  auto meta = json::read_record<MetaResponse>(std::string_view(body));
  // As in the search, the status only selects the error text: a body that parses is accepted even
  // at 400 or above.
  if (!meta) {
    if (answer->status >= 400) return std::unexpected(market_answered(answer->status, body));
    return std::unexpected(
        fmt::format("meta response is not valid JSON ({}): {}", meta_url, meta.error()));
  }
  // Callers compare and store the trimmed rid, so " a " and "a" name the same source.
  meta->rid = std::string(platform::trim_white_space(meta->rid));
  if (meta->rid.empty())
    return std::unexpected(fmt::format("meta response has empty `rid` ({})", meta_url));
  // Written only after the checks above, so an unusable answer never enters the cache. A 304 needs
  // no write, as its body came from there.
  if (answer->status == 200 && !answer->etag.empty()) write_meta_cache(meta_url, answer->etag, body);
  return meta;
}

std::vector<config::SourceEntry> list_sources() {
  auto cfg = config::load_shell_config(platform::data_root());
  // An unreadable configuration looks like an empty list here, so a search then asks no source;
  // the functions that change the list return the error instead.
  if (!cfg) return {};
  return std::move(cfg->sources);
}

Result<config::SourceEntry> add_source(std::string_view url) {
  std::string_view trimmed = platform::trim_white_space(url);
  if (!starts_with_ignoring_case(trimmed, "http://") &&
      !starts_with_ignoring_case(trimmed, "https://"))
    return std::unexpected(fmt::format("source url must be http(s): `{}`", url));
  // Stored URLs are compared as text below, so the slashes must go first or one source could be
  // listed under two spellings.
  std::string base(strip_trailing_slashes(trimmed));

  // A source that does not answer with a usable rid is refused before the configuration is even
  // loaded.
  auto meta = fetch_meta(base);
  if (!meta) return std::unexpected(meta.error());

  const auto root = platform::data_root();
  auto cfg = config::load_shell_config(root);
  if (!cfg) return std::unexpected(cfg.error());
  // A rid names one source: another URL that already holds it keeps it, and this one is
  // refused rather than silently replacing it. The same URL is added again in place.
  for (const auto& e : cfg->sources) {
    if (e.rid == meta->rid && e.url != base)
      return std::unexpected(
          fmt::format("source `{}` already exists at {}", meta->rid, e.url));
  }
  // After the check above, whatever matches has this same URL. If it was stored as "a" and now
  // answers "b", entry "a" is dropped here and "b" is appended at the end.
  std::erase_if(cfg->sources,
                [&](const config::SourceEntry& e) { return e.rid == meta->rid || e.url == base; });
  config::SourceEntry entry{meta->rid, std::move(meta->name), base};
  cfg->sources.push_back(entry);
  if (auto saved = config::save_shell_config(root, *cfg); !saved)
    return std::unexpected(saved.error());
  log::info(fmt::format("sources: added `{}` ({})", entry.rid, entry.url));
  return entry;
}

Result<config::SourceEntry> refresh_source(std::string_view rid) {
  const auto root = platform::data_root();
  auto cfg = config::load_shell_config(root);
  if (!cfg) return std::unexpected(cfg.error());
  auto& list = cfg->sources;
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const config::SourceEntry& e) { return e.rid == rid; });
  if (it == list.end()) return std::unexpected(fmt::format("source `{}` not found", rid));

  auto meta = fetch_meta(it->url);
  if (!meta) return std::unexpected(meta.error());

  // Saved before the next line overwrites it; the comparison and the log line below need the old
  // value.
  const std::string old_rid = it->rid;
  it->rid = meta->rid;
  it->name = std::move(meta->name);
  // Has to be a copy: the rebuild below moves the entries out and replaces the list, after which
  // `it` is no longer valid.
  config::SourceEntry refreshed = *it;
  if (refreshed.rid != old_rid) {
    // Other entries that already carried the new rid give way; this one keeps its place.
    size_t keep = static_cast<size_t>(it - list.begin());
    std::vector<config::SourceEntry> kept;
    kept.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      // With rids a, b, c, where a now answers c, index 0 stays as c, b stays, and the old c at
      // index 2 is dropped, leaving c, b.
      if (i == keep || list[i].rid != refreshed.rid) kept.push_back(std::move(list[i]));
    }
    list = std::move(kept);
  }
  if (auto saved = config::save_shell_config(root, *cfg); !saved)
    return std::unexpected(saved.error());
  log::info(fmt::format("sources: refreshed `{}` \u2192 `{}` ({})", old_rid, refreshed.rid,
                        refreshed.url));
  return refreshed;
}

Result<> remove_source(std::string_view rid) {
  const auto root = platform::data_root();
  auto cfg = config::load_shell_config(root);
  if (!cfg) return std::unexpected(cfg.error());
  // Every entry with this rid goes. A count of zero returns before the save, so an unknown rid
  // writes nothing.
  if (std::erase_if(cfg->sources, [&](const config::SourceEntry& e) { return e.rid == rid; }) == 0)
    return std::unexpected(fmt::format("source `{}` not found", rid));
  if (auto saved = config::save_shell_config(root, *cfg); !saved)
    return std::unexpected(saved.error());
  log::info(fmt::format("sources: removed `{}`", rid));
  return {};
}

}  // namespace veldra::sources
