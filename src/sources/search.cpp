#include "sources/search.h"

#include <fmt/format.h>

#include "log/log.h"
#include "sources/http_client.h"
#include "sources/sources.h"
#include "sources/text.h"

namespace veldra::sources {

void SearchRelease::read_fields(json::RecordReader& r) {
  r.required("version", version);
  r.defaulted("target", target);
}

void SearchResult::read_fields(json::RecordReader& r) {
  r.required("eid", eid);
  r.defaulted("name", name);
  r.defaulted("description", description);
  r.defaulted("releases", releases);
}

void SearchResponse::read_fields(json::RecordReader& r) {
  r.defaulted("results", results);
}

std::expected<SearchResponse, std::string> parse_search_response(std::string_view body) {
  return json::read_record<SearchResponse>(body);
}

json::Json to_json(const SearchRow& row) {
  json::Json j = json::Json::object();
  j["eid"] = row.eid;
  j["name"] = row.name;
  j["description"] = row.description;
  j["version"] = row.version;
  j["target"] = row.target;
  j["url"] = row.url;
  return j;
}

std::string search_url(std::string_view source_url, std::string_view query, std::string_view lang) {
  std::string url = fmt::format("{}/search?name={}", source_url, percent_encode(trim_space(query)));
  std::string_view trimmed_lang = trim_space(lang);
  if (!trimmed_lang.empty()) url += "&lang=" + percent_encode(trimmed_lang);
  return url;
}

void append_rows(const SearchResponse& response, const std::string& source_url,
                 std::vector<SearchRow>& rows) {
  for (const SearchResult& result : response.results) {
    const std::string& name = trim_space(result.name).empty() ? result.eid : result.name;
    for (const SearchRelease& release : result.releases) {
      rows.push_back(
          {result.eid, name, result.description, release.version, release.target, source_url});
    }
  }
}

std::vector<SearchRow> search_market(std::string_view query, std::string_view lang) {
  std::vector<SearchRow> rows;
  for (const config::SourceEntry& source : list_sources()) {
    std::string url = search_url(source.url, query, lang);
    auto body = download(url);
    if (!body) {
      log::warn(fmt::format("sources: search `{}` failed ({}): {}", source.rid, url, body.error()));
      continue;
    }
    auto response = parse_search_response(*body);
    if (!response) {
      log::warn(fmt::format("sources: bad search JSON from `{}` ({}): {}", source.rid, url,
                            response.error()));
      continue;
    }
    append_rows(*response, source.url, rows);
  }
  return rows;
}

}  // namespace veldra::sources
