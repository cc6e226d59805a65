#pragma once
// Bringing the native side up: the process-wide host bus and command hub, then every
// declared capability loaded and booted.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "caphost/caphost.h"
#include "host_bus/host_bus.h"
#include "host_cmd/cmd_hub.h"

namespace veldra {
class Registry;
class Shell;
}  // namespace veldra

namespace veldra::native {

// What the run keeps for its whole life. Destroying it halts the booted capabilities; the
// bus and hub stay published (native threads may still call them) until the process ends.
struct NativeState {
  std::shared_ptr<host_bus::HostBus> bus;
  std::shared_ptr<host_cmd::CmdHub> hub;
  std::unique_ptr<CapHost> caphost;
};

// The setup hook's native steps, on the main thread: creates the HostBus and the CmdHub
// with `shell` (null: no page to reach, as in veldra-cli; page events then go nowhere and
// page-registered commands answer "cmd hub app not wired (boot too early?)"), publishes
// both process-wide, then loads and boots the capabilities that the registry's records of
// enabled extensions (`enabled`, eids) declare; other extensions' libraries are never
// opened. The calling thread becomes the hub's command thread: page-script commands,
// cmd_reply included, must be delivered on it.
NativeState setup_native(const Registry& registry, Shell* shell,
                         const std::vector<std::string>& enabled);

// The eids the shell configuration under `data_root` enables. A configuration that cannot
// be read enables nothing (with a warning).
std::vector<std::string> enabled_extensions(const std::filesystem::path& data_root);


}  // namespace veldra::native
