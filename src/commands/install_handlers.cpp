// Every module that answers commands installs its handlers here, one line each.
#include "commands/command_table.h"
#include "commands/host_info.h"
#include "config/config.h"
#include "log/log.h"

namespace veldra::commands {

void install_all_handlers(CommandTable& table) {
  install_host_info_command(table);
  config::install_config_commands(table);
  log::install_log_commands(table);
}

}  // namespace veldra::commands
