// Every module that answers commands installs its handlers here, one line each.
#include "commands/command_table.h"
#include "commands/module_commands.h"
#include "commands/restart.h"
#include "commands/host_info.h"
#include "commands/market_install.h"

namespace veldra::commands {

void install_all_handlers(CommandTable& table) {
  install_host_info_command(table);
  config::install_config_commands(table);
  registry::install_registry_commands(table);
  log::install_log_commands(table);
  sources::install_sources_commands(table);
  install::install_market_install_commands(table);
  install::install_install_commands(table);
  native::install_native_commands(table);
  install_restart_commands(table);
}

}  // namespace veldra::commands
