// The market sources' page-script commands.
#include "commands/command_table.h"
#include "commands/module_commands.h"
#include "config/config.h"
#include "sources/search.h"
#include "sources/sources.h"
#include "platform/result.h"

namespace veldra::sources {

// Connects the page to the market sources, with no state of its own and no use of the context.
// Lists and search results go back through `to_json_array`, while adding, refreshing and removing
// go through `answer`. A source is added by its `url`, but refreshed or removed by its `rid`.
void install_sources_commands(commands::CommandTable& table) {
  using commands::answer;
  using commands::Args;
  using commands::Context;
  using commands::Json;
  table.set_handler("list_sources", [](const Args&, Context&) -> Result<Json> {
    return commands::to_json_array(list_sources());
  });
  table.set_handler("add_source", [](const Args& args, Context&) -> Result<Json> {
    return answer(add_source(args.str("url")));
  });
  table.set_handler("refresh_source", [](const Args& args, Context&) -> Result<Json> {
    return answer(refresh_source(args.str("rid")));
  });
  table.set_handler("remove_source", [](const Args& args, Context&) -> Result<Json> {
    return answer(remove_source(args.str("rid")));
  });
  table.set_handler("search_market", [](const Args& args, Context&) -> Result<Json> {
    return commands::to_json_array(search_market(args.str("query"), args.str("lang")));
  });
}

}  // namespace veldra::sources
