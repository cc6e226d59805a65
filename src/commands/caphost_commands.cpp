// `capability_invoke`: page script's way into a native capability.
#include <nlohmann/json.hpp>

#include "caphost/caphost.h"
#include "commands/command_table.h"
#include "commands/module_commands.h"
#include "host_cmd/envelope.h"

namespace veldra::caphost {
namespace {

Result<commands::Json> capability_invoke(const commands::Args& args, commands::Context& ctx) {
  const std::string& cap_id = args.str("capId");
  if (ctx.caphost == nullptr)
    return std::unexpected("capability `" + cap_id + "` is not registered");
  // Libraries receive the arguments as compact JSON with object keys in ascending order,
  // whatever order page script wrote them in.
  const nlohmann::json sorted(args.json("args"));
  auto reply = ctx.caphost->invoke(cap_id, args.str("cmd"), sorted.dump());
  if (!reply) return std::unexpected(std::move(reply.error()));
  return host_cmd::read_envelope(*reply, "capability");
}

}  // namespace

void install_caphost_commands(commands::CommandTable& table) {
  table.set_handler("capability_invoke", capability_invoke);
}

}  // namespace veldra::caphost
