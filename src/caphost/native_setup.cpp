/*
 * Creates the host bus and the command hub on the given shell and publishes both before
 * capabilities are loaded and booted, so capability code can find them from its first call. The
 * enabled list filters which declarations are collected.
 */
#include "caphost/native_setup.h"

#include <fmt/format.h>

#include "config/config.h"
#include "log/log.h"
#include "registry/registry.h"

namespace veldra::native {

NativeState setup_native(const Registry& registry, Shell* shell,
                         const std::vector<std::string>& enabled) {
  NativeState state;
  state.bus = std::make_shared<host_bus::HostBus>(shell);
  host_bus::set_process_bus(state.bus);
  state.hub = std::make_shared<host_cmd::CmdHub>(shell);
  host_cmd::set_process_hub(state.hub);
  state.caphost = std::make_unique<CapHost>();
  state.caphost->load_all(caphost::collect_declarations(registry, enabled));
  state.caphost->boot_all();
  return state;
}

std::vector<std::string> enabled_extensions(const std::filesystem::path& data_root) {
  auto config = config::load_shell_config(data_root);
  if (!config) {
    log::warn(fmt::format("caphost: {}; no native library is loaded", config.error()));
    return {};
  }
  // The move takes the list out of the local result; returning the member plainly would copy it.
  return std::move(config->extensions);
}

}  // namespace veldra::native
