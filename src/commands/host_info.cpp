#include "commands/host_info.h"

#include "platform/paths.h"
#include "registry/registry.h"

namespace veldra::commands {

Json host_info(Context& ctx) {
  const auto root = platform::data_root();
  const auto extensions =
      ctx.registry ? ctx.registry->root() : registry::extensions_root(root);
  Json info = Json::object();
  info["name"] = kDisplayName;
  info["version"] = VELDRA_VERSION;
  // The webview the program is built on (fixed when the build is configured).
  info["runtime_version"] = VELDRA_WEBVIEW_VERSION;
  info["extensions_root"] = platform::display(extensions);
  info["quarn_root"] = platform::display(root);
  return info;
}

void install_host_info_command(CommandTable& table) {
  table.set_handler("host_info", [](const Args&, Context& ctx) -> Result<Json> { return host_info(ctx); });
}

}  // namespace veldra::commands
