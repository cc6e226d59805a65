// The native modules' page-script commands, installed together.
#include "commands/module_commands.h"

namespace veldra::native {

void install_native_commands(commands::CommandTable& table) {
  caphost::install_caphost_commands(table);
  crashes::install_crash_commands(table);
  host_bus::install_bus_commands(table);
  host_cmd::install_cmd_commands(table);
}

}  // namespace veldra::native
