/*
 * Ends the program on the page's request and starts its successor. The handler only sets a flag
 * and asks the shell to exit; `start_copy` is a separate step for after the shell has ended, when
 * `restart_requested` tells whether it is wanted.
 */
#include "commands/restart.h"

#include <fmt/format.h>

#include <atomic>
#include <expected>

#include "commands/command_table.h"
#include "install/markers.h"
#include "log/log.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "shell_api/shell.h"
#include "platform/result.h"

namespace veldra::commands {
namespace {

std::atomic<bool> g_restart{false};

}  // namespace

bool restart_requested() {
  return g_restart.load();
}

Result<int> start_copy(const std::vector<std::string>& argv) {
  platform::SpawnOptions options;
  options.environment = {{kRestartWaitEnv, std::to_string(kRestartWaitMs)}};
  // The copy outlives this process: it is let go, not waited for.
  auto child = platform::Process::spawn(platform::current_program(), argv, options);
  if (!child) return std::unexpected(fmt::format("cannot start the program again: {}", child.error()));
  return static_cast<int>(child->id());
}

void install_restart_commands(CommandTable& table) {
  table.set_handler("restart_app", [](const Args&, Context& ctx) -> Result<Json> {
    // Tested before the flag is set, so a refused request leaves no restart pending.
    if (!ctx.shell) return std::unexpected("restart_app: no window shell to end");
    log::info("restart requested");
    // Set before the exit call, so the flag is already true whenever the shell ends.
    g_restart.store(true);
    ctx.shell->exit(0);
    return Json(nullptr);
  });
  table.set_handler("list_pending", [](const Args&, Context&) -> Result<Json> {
    const auto pending = install::pending_markers(platform::data_root());
    return Json{{"installs", pending.installs}, {"uninstalls", pending.uninstalls}};
  });
}

}  // namespace veldra::commands
