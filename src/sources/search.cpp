/*
 * Turns a query into one request per configured source and flattens the answers into rows.
 * search_market() runs workers that call ask_source(), which builds the URL, downloads it, parses
 * the body and passes the result to append_rows(). The workers share an atomic index for claiming
 * sources and a vector in which each slot has one writer, so no lock is needed. A failed source
 * leaves a log line and an empty slot.
 */
#include "sources/search.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "log/log.h"
#include "http/http_client.h"
#include "sources/sources.h"
#include "platform/utf8.h"
#include "sources/text.h"
#include "platform/result.h"

namespace veldra::sources {

void SearchRelease::read_fields(json::RecordReader& r) {
  r.required("version", version);
  r.defaulted("target", target);
}

void SearchResult::read_fields(json::RecordReader& r) {
  r.required("eid", eid);
  r.defaulted("name", name);
  r.defaulted("description", description);
  // A result with an empty release list is accepted, but append_rows() makes no row for it.
  r.defaulted("releases", releases);
}

void SearchResponse::read_fields(json::RecordReader& r) {
  r.defaulted("results", results);
}

Result<SearchResponse> parse_search_response(std::string_view body) {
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
  // Trimming comes before encoding, or blanks at the ends would become part of the encoded value.
  std::string url = fmt::format("{}/search?name={}", source_url, percent_encode(platform::trim_white_space(query)));
  std::string_view trimmed_lang = platform::trim_white_space(lang);
  if (!trimmed_lang.empty()) url += "&lang=" + percent_encode(trimmed_lang);
  return url;
}

void append_rows(const SearchResponse& response, const std::string& source_url,
                 std::vector<SearchRow>& rows) {
  for (const SearchResult& result : response.results) {
    // Trimming serves only the blank test; a name that passes is kept with its surrounding blanks.
    const std::string& name = platform::trim_white_space(result.name).empty() ? result.eid : result.name;
    for (const SearchRelease& release : result.releases) {
      rows.push_back(
          {result.eid, name, result.description, release.version, release.target, source_url});
    }
  }
}

namespace {

// What one source answered: its rows, or nothing when it failed (already logged).
std::vector<SearchRow> ask_source(const config::SourceEntry& source, std::string_view query,
                                  std::string_view lang) {
  std::vector<SearchRow> rows;
  std::string url = search_url(source.url, query, lang);
  auto answer = download(url, document_request("search"));
  if (!answer) {
    log::warn(fmt::format("sources: search `{}` failed ({}): {}", source.rid, url, answer.error()));
    return rows;
  }
  auto response = parse_search_response(answer->body);
  // The status matters only once parsing has failed: from 400 up, the log shows what the market
  // answered instead of a JSON error. A body that parses is used whatever its status.
  if (!response && answer->status >= 400) {
    log::warn(fmt::format("sources: search `{}` failed ({}): {}", source.rid, url,
                          market_answered(answer->status, answer->body)));
    return rows;
  }
  if (!response) {
    log::warn(fmt::format("sources: bad search JSON from `{}` ({}): {}", source.rid, url,
                          response.error()));
    return rows;
  }
  append_rows(*response, source.url, rows);
  return rows;
}

}  // namespace

std::vector<SearchRow> search_market(std::string_view query, std::string_view lang) {
  const std::vector<config::SourceEntry> sources = list_sources();
  // Every source is asked at once (at most kSearchParallel at a time); each answer lands in
  // the slot of its source, so the rows come out in configuration order whatever answers
  // first.
  std::vector<std::vector<SearchRow>> answers(sources.size());
  std::atomic<size_t> next{0};
  auto worker = [&] {
    // fetch_add hands each index to one worker. With 3 sources the calls give 0, 1 and 2; a worker
    // that draws 3 or more stops.
    for (size_t i = next.fetch_add(1); i < sources.size(); i = next.fetch_add(1)) {
      // An exception that left a thread's function would end the process, and so would one from
      // the caller's own worker() that destroyed threads still to be joined.
      try {
        answers[i] = ask_source(sources[i], query, lang);
      } catch (const std::exception& e) {
        log::warn(fmt::format("sources: search `{}` failed: {}", sources[i].rid, e.what()));
      }
    }
  };
  // The calling thread counts as a helper: 3 sources start 2 threads, 20 sources start 7, and no
  // sources start none.
  const size_t helpers = std::min(sources.size(), kSearchParallel);
  std::vector<std::thread> threads;
  threads.reserve(helpers > 0 ? helpers - 1 : 0);
  for (size_t t = 1; t < helpers; ++t) {
    try {
      threads.emplace_back(worker);
    } catch (const std::system_error&) {
      break;  // fewer threads: the ones there are take the rest
    }
  }
  worker();
  // Joining must come before the answers are read and before the locals the workers hold by
  // reference go away.
  for (auto& t : threads) t.join();

  std::vector<SearchRow> rows;
  for (auto& part : answers) {
    for (auto& row : part) rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace veldra::sources
