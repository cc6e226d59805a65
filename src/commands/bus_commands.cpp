// The page-script command of the bus.
#include "commands/command_table.h"
#include "commands/module_commands.h"
#include "host_bus/host_bus.h"

namespace veldra::host_bus {

void install_bus_commands(commands::CommandTable& table) {
  table.set_handler("bus_publish",
                    [](const commands::Args& args, commands::Context&) -> Result<commands::Json> {
                      // The bus is looked up on each call, not captured at installation, so the
                      // handler can be installed before a bus is published. A call made while
                      // there is none answers an error.
                      HostBus* bus = process_bus();
                      if (bus == nullptr) return std::unexpected("bus not initialized");
                      bus->publish(args.str("subject"), args.str("payloadJson"));
                      return nullptr;
                    });
}

}  // namespace veldra::host_bus
