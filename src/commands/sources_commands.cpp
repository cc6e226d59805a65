// The market sources' page-script commands.
#include "commands/command_table.h"
#include "commands/module_commands.h"
#include "config/config.h"
#include "sources/search.h"
#include "sources/sources.h"
#include "platform/result.h"

namespace veldra::sources {
namespace {

Result<commands::Json> answer(const Result<config::SourceEntry>& entry) {
  if (!entry) return std::unexpected(entry.error());
  return config::to_json(*entry);
}

}  // namespace

void install_sources_commands(commands::CommandTable& table) {
  using commands::Args;
  using commands::Context;
  using commands::Json;
  table.set_handler("list_sources", [](const Args&, Context&) -> Result<Json> {
    json::Json out = json::Json::array();
    for (const auto& entry : list_sources()) out.push_back(config::to_json(entry));
    return out;
  });
  table.set_handler("add_source", [](const Args& args, Context&) -> Result<Json> {
    return answer(add_source(args.str("url")));
  });
  table.set_handler("refresh_source", [](const Args& args, Context&) -> Result<Json> {
    return answer(refresh_source(args.str("rid")));
  });
  table.set_handler("remove_source", [](const Args& args, Context&) -> Result<Json> {
    if (auto removed = remove_source(args.str("rid")); !removed)
      return std::unexpected(removed.error());
    return nullptr;
  });
  table.set_handler("search_market", [](const Args& args, Context&) -> Result<Json> {
    json::Json out = json::Json::array();
    for (const auto& row : search_market(args.str("query"), args.str("lang")))
      out.push_back(to_json(row));
    return out;
  });
}

}  // namespace veldra::sources
