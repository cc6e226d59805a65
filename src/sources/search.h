#pragma once
// Market search: every configured source is asked at once for extensions matching a text;
// the answer is one flat list with a row per offered release. Sources that fail are
// logged and skipped, so the search itself never fails.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "platform/result.h"

namespace veldra::sources {

struct SearchRelease {
  static constexpr std::string_view kRecordName = "SearchRelease";
  std::string version;
  std::string target;
  void read_fields(json::RecordReader& r);
};

struct SearchResult {
  static constexpr std::string_view kRecordName = "SearchResult";
  std::string eid;
  std::string name;
  std::string description;
  std::vector<SearchRelease> releases;
  void read_fields(json::RecordReader& r);
};

// The body of GET <source url>/search?name=...; "results" absent means no results.
struct SearchResponse {
  static constexpr std::string_view kRecordName = "SearchResponse";
  std::vector<SearchResult> results;
  void read_fields(json::RecordReader& r);
};

// The reader's message (with line and column) when the body is not a SearchResponse;
// one result without "eid" makes the whole body unusable.
[[nodiscard]] Result<SearchResponse> parse_search_response(
    std::string_view body);

// One offered release, as page script receives it.
struct SearchRow {
  std::string eid;
  std::string name;  // the result's name, or its eid when that is empty or blank
  std::string description;
  std::string version;
  std::string target;
  std::string url;  // base URL of the source that offered it
};

json::Json to_json(const SearchRow& row);

// "<source url>/search?name=<query>[&lang=<lang>]" with both values trimmed and
// percent-encoded; the lang part only when the trimmed language is not empty.
std::string search_url(std::string_view source_url, std::string_view query, std::string_view lang);

// The rows of one parsed answer from the source at `source_url`, in response order.
void append_rows(const SearchResponse& response, const std::string& source_url,
                 std::vector<SearchRow>& rows);

// How many sources one search asks at the same time.
inline constexpr size_t kSearchParallel = 8;

// Asks every configured source at the same time; the rows come in configuration order,
// exactly as asking them one after another would give them. A source that does not answer
// costs the search its own deadline, not the sum.
std::vector<SearchRow> search_market(std::string_view query, std::string_view lang);

}  // namespace veldra::sources
