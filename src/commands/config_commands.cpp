// The shell configuration's page-script commands.
#include <fmt/format.h>

#include "commands/command_table.h"
#include "commands/module_commands.h"
#include "config/config.h"
#include "log/log.h"
#include "platform/paths.h"

namespace veldra::config {

namespace {

Result<commands::Json> read_shell_config_command(const commands::Args&, commands::Context&) {
  return commands::answer(load_shell_config(platform::data_root()));
}

Result<commands::Json> write_shell_config_command(const commands::Args& args, commands::Context&) {
  // The argument is read with the file's rules; a malformed record is an argument error,
  // reported before anything is written or logged.
  auto config = json::read_json_record<ShellConfig>(args.json("config"));
  if (!config) {
    return std::unexpected(commands::invalid_args("write_shell_config", "config", config.error()));
  }
  if (auto saved = save_shell_config(platform::data_root(), *config); !saved) {
    log::error("write shell config failed: " + saved.error());
    return std::unexpected(saved.error());
  }
  log::info(fmt::format("shell config written ({} extension(s), home={})",
                        config->extensions.size(),
                        config->home ? *config->home : std::string("<none>")));
  return json::Json(nullptr);
}

}  // namespace

void install_config_commands(commands::CommandTable& table) {
  table.set_handler("read_shell_config", read_shell_config_command);
  table.set_handler("write_shell_config", write_shell_config_command);
}

}  // namespace veldra::config
