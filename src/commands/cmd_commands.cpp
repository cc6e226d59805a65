// The page-script commands of the command hub.
#include <fmt/format.h>

#include "commands/command_table.h"
#include "commands/module_commands.h"
#include "host_cmd/cmd_hub.h"
#include "host_cmd/envelope.h"

namespace veldra::host_cmd {
namespace {

constexpr std::string_view kNoHub = "cmd bus not initialized";

Result<commands::Json> cmd_register_js(const commands::Args& args, commands::Context&) {
  CmdHub* hub = process_hub();
  if (hub == nullptr) return std::unexpected(std::string(kNoHub));
  return hub->register_js(args.str("name"));
}

// Unlike the other handlers here, a missing hub is no error: with no hub there is no registration
// to remove, so the page gets null either way. The page flag tells the hub that page script is
// asking.
Result<commands::Json> cmd_unregister(const commands::Args& args, commands::Context&) {
  if (CmdHub* hub = process_hub()) hub->unregister(args.u64("regId"), {.page = true});
  return nullptr;
}

// Failure can come from two levels: an error from dispatch itself is passed on unchanged, while an
// envelope that did arrive is left to read_envelope, whose result becomes the answer.
Result<commands::Json> cmd_dispatch(const commands::Args& args, commands::Context&) {
  CmdHub* hub = process_hub();
  if (hub == nullptr) return std::unexpected(std::string(kNoHub));
  auto envelope = hub->dispatch(args.str("name"), args.str("argsJson"));
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  return read_envelope(*envelope, "cmd");
}

Result<commands::Json> cmd_reply(const commands::Args& args, commands::Context&) {
  CmdHub* hub = process_hub();
  if (hub == nullptr) return std::unexpected(std::string(kNoHub));
  // The requestId names the dispatch being answered; an error from the hub reaches the page as its
  // own text.
  return commands::answer(hub->reply(args.u64("requestId"), args.str("envelopeJson")));
}

}  // namespace

void install_cmd_commands(commands::CommandTable& table) {
  table.set_handler("cmd_register_js", cmd_register_js);
  table.set_handler("cmd_unregister", cmd_unregister);
  table.set_handler("cmd_dispatch", cmd_dispatch);
  table.set_handler("cmd_reply", cmd_reply);
}

}  // namespace veldra::host_cmd
