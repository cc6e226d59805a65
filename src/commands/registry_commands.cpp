// The registry's page-script commands.
#include "commands/command_table.h"
#include "commands/module_commands.h"
#include "registry/registry.h"

namespace veldra::registry {
namespace {

using commands::Args;
using commands::Context;
using commands::Json;

// Answers the page's calls about extensions: the list and the bundles come from the registry in
// the context, while storage reads and writes bypass it and pass `eid` and `relPath` straight on.
Result<Json> list_extensions(const Args&, Context& ctx) {
  if (!ctx.registry) return Json::array();
  return commands::to_json_array(ctx.registry->summaries());
}

Result<Json> read_bundle(const Args& args, Context& ctx) {
  const std::string& id = args.str("id");
  // Without a registry an empty one is searched, so the reply is the usual one for an unknown id.
  if (!ctx.registry) return read_extension_bundle(Registry{}, id);
  return read_extension_bundle(*ctx.registry, id);
}

Result<Json> read_storage(const Args& args, Context&) {
  auto text = read_extension_storage(args.str("eid"), args.str("relPath"));
  if (!text) return std::unexpected(text.error());
  // A successful read may still hold no value; that becomes null, which the page can tell from an
  // empty text.
  return *text ? json::Json(**text) : json::Json(nullptr);
}

Result<Json> write_storage(const Args& args, Context&) {
  return commands::answer(
      write_extension_storage(args.str("eid"), args.str("relPath"), args.str("content")));
}

}  // namespace

void install_registry_commands(commands::CommandTable& table) {
  table.set_handler("list_extensions", list_extensions);
  table.set_handler("read_extension_bundle", read_bundle);
  table.set_handler("read_extension_storage", read_storage);
  table.set_handler("write_extension_storage", write_storage);
}

}  // namespace veldra::registry
