// A market's search answer on arbitrary bytes: the reader never crashes, and an accepted
// answer gives exactly one row per release, each carrying its result's eid.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "sources/search.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto response = veldra::sources::parse_search_response(body);
  if (!response) {
    if (response.error().empty()) std::abort();
    return 0;
  }
  std::vector<veldra::sources::SearchRow> rows;
  veldra::sources::append_rows(*response, "http://m", rows);
  size_t expected = 0;
  for (const auto& result : response->results) expected += result.releases.size();
  if (rows.size() != expected) std::abort();
  size_t i = 0;
  for (const auto& result : response->results) {
    for (const auto& release : result.releases) {
      const auto& row = rows[i++];
      if (row.eid != result.eid || row.version != release.version || row.target != release.target)
        std::abort();
      if (row.name.empty() && !result.eid.empty()) std::abort();
      (void)veldra::sources::to_json(row).dump(-1, ' ', false,
                                               nlohmann::ordered_json::error_handler_t::replace);
    }
  }
  return 0;
}
