// A market's meta answer (GET <base>/meta) read as the sources commands read it, on arbitrary
// bytes. It never crashes; an accepted answer with a non-empty rid becomes a source entry
// that the shell configuration stores and reads back unchanged (a market's words land in
// config.json, which must stay readable); the stored rid is trimmed for good.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config.h"
#include "json/json.h"
#include "sources/sources.h"
#include "platform/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto meta = veldra::json::read_record<veldra::sources::MetaResponse>(body);
  if (!meta) {
    if (meta.error().empty()) std::abort();
    return 0;
  }
  if (!veldra::json::parse(body)) std::abort();  // accepted records are JSON first

  const std::string rid(veldra::platform::trim_white_space(meta->rid));
  if (veldra::platform::trim_white_space(rid) != rid) std::abort();
  if (rid.empty()) return 0;  // refused as "meta response has empty `rid`"

  auto config = veldra::config::ShellConfig::empty();
  config.sources.push_back(veldra::config::SourceEntry{rid, meta->name, "http://m"});
  const std::string form = veldra::json::pretty(veldra::config::to_json(config));
  auto again = veldra::json::read_record<veldra::config::ShellConfig>(form);
  if (!again || !(*again == config)) std::abort();
  return 0;
}
