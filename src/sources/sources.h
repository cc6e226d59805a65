#pragma once
// Market sources: the user's list in the shell configuration ("sources"), each source
// identified by its meta endpoint, and the four commands that list, add, refresh and
// remove them. Every command reads the configuration afresh and writes it back at once.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "json/json.h"
#include "platform/result.h"

namespace veldra::sources {

// The body of GET <base>/meta.
struct MetaResponse {
  static constexpr std::string_view kRecordName = "MetaResponse";
  std::string rid;
  json::StringMap name;  // language code -> display name; absent means empty
  void read_fields(json::RecordReader& r);
};

// Asks <base>/meta. Errors: download's own, "meta response is not valid JSON (<meta url>):
// <parser message>", "meta response has empty `rid` (<meta url>)". The rid is trimmed.
[[nodiscard]] Result<MetaResponse> fetch_meta(std::string_view base);

// The configured sources in order; an unreadable configuration gives none.
std::vector<config::SourceEntry> list_sources();

// The commands' operations; errors are the messages page script receives.
[[nodiscard]] Result<config::SourceEntry> add_source(std::string_view url);
[[nodiscard]] Result<config::SourceEntry> refresh_source(std::string_view rid);
[[nodiscard]] Result<> remove_source(std::string_view rid);


}  // namespace veldra::sources
