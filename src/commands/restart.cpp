#include "commands/restart.h"

#include <fmt/format.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <expected>

#include "commands/command_table.h"
#include "install/markers.h"
#include "log/log.h"
#include "platform/paths.h"
#include "shell_api/shell.h"
#include "platform/result.h"

extern char** environ;

namespace veldra::commands {
namespace {

std::atomic<bool> g_restart{false};

}  // namespace

bool restart_requested() {
  return g_restart.load();
}

Result<int> start_copy(const std::vector<std::string>& argv) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, kRestartWaitEnv, std::strlen(kRestartWaitEnv)) != 0) env.emplace_back(*e);
  }
  env.push_back(fmt::format("{}={}", kRestartWaitEnv, kRestartWaitMs));
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, args.data(), envp.data());
  if (rc != 0) return std::unexpected(fmt::format("cannot start the program again: {}", std::strerror(rc)));
  return static_cast<int>(pid);
}

void install_restart_commands(CommandTable& table) {
  table.set_handler("restart_app", [](const Args&, Context& ctx) -> Result<Json> {
    if (!ctx.shell) return std::unexpected("restart_app: no window shell to end");
    log::info("restart requested");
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
