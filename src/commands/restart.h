#pragma once
// Restarting the program from the page: `restart_app` asks the window shell to end, and
// the entry point, once the shell has ended and the instance lock is released, starts a
// copy of the program with the same arguments and exits 0. The copy waits for the lock
// instead of handing its command line over (the old process may still be ending).
#include <expected>
#include <string>
#include <vector>
#include "platform/result.h"

namespace veldra::commands {

class CommandTable;

// Set in the copy's environment; its value is the waiting time in milliseconds.
inline constexpr const char* kRestartWaitEnv = "VELDRA_RESTART_WAIT_MS";
inline constexpr int kRestartWaitMs = 5000;

// Whether `restart_app` ran during this run.
bool restart_requested();

// Starts the program at /proc/self/exe with `argv` (argv[0] included) and the restart
// environment variable; the error names what failed.
[[nodiscard]] Result<int> start_copy(const std::vector<std::string>& argv);

// restart_app and list_pending.
void install_restart_commands(CommandTable& table);

}  // namespace veldra::commands
