// The installer's page-script command.
#include "commands/command_table.h"
#include "commands/module_commands.h"
#include "install/markers.h"
#include "platform/paths.h"

namespace veldra::install {

// Registers `uninstall_extension`: the page's `eid` and the data root go to the installer's
// function, and `answer` turns its outcome into the reply. Neither context nor shell is used.
void install_install_commands(commands::CommandTable& table) {
  table.set_handler("uninstall_extension",
                    [](const commands::Args& args, commands::Context&) -> Result<commands::Json> {
                      return commands::answer(
                          uninstall_extension(platform::data_root(), args.str("eid")));
                    });
}

}  // namespace veldra::install
