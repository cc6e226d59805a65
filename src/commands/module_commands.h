#pragma once
// The adapters that put each module's operations into the command table. They live here,
// above the modules, so that no module depends on the table; install_all_handlers() calls
// them all, and tests install the ones they exercise.
namespace veldra::commands {
class CommandTable;
}  // namespace veldra::commands

namespace veldra::config {
// read_shell_config and write_shell_config.
void install_config_commands(commands::CommandTable& table);
}  // namespace veldra::config

namespace veldra::log {
// The page-script commands `log_write`, `set_log_level` and `read_session_log`.
void install_log_commands(commands::CommandTable& table);
}  // namespace veldra::log

namespace veldra::registry {
// list_extensions, read_extension_bundle, read_extension_storage, write_extension_storage.
void install_registry_commands(commands::CommandTable& table);
}  // namespace veldra::registry

namespace veldra::install {
// The `uninstall_extension` command.
void install_install_commands(commands::CommandTable& table);
}  // namespace veldra::install

namespace veldra::sources {
// list_sources, add_source, refresh_source, remove_source and search_market.
void install_sources_commands(commands::CommandTable& table);
}  // namespace veldra::sources

namespace veldra::caphost {
// `capability_invoke`.
void install_caphost_commands(commands::CommandTable& table);
}  // namespace veldra::caphost

namespace veldra::host_bus {
// `bus_publish`.
void install_bus_commands(commands::CommandTable& table);
}  // namespace veldra::host_bus

namespace veldra::host_cmd {
// `cmd_register_js`, `cmd_unregister`, `cmd_dispatch`, `cmd_reply`.
void install_cmd_commands(commands::CommandTable& table);
}  // namespace veldra::host_cmd

namespace veldra::crashes {
// `start_report` (safe mode and the last run's crash, for the window) and `page_hook` (the
// page tells which module hook it runs).
void install_crash_commands(commands::CommandTable& table);
}  // namespace veldra::crashes

namespace veldra::native {
// capability_invoke, bus_publish, cmd_dispatch, cmd_register_js, cmd_unregister, cmd_reply.
void install_native_commands(commands::CommandTable& table);
}  // namespace veldra::native
