#pragma once
#include "commands/command_table.h"

namespace veldra::commands {

inline constexpr const char* kDisplayName = "Veldra Desktop Shell";

// The host information object: name, version, runtime_version, extensions_root, quarn_root.
Json host_info(Context& ctx);
void install_host_info_command(CommandTable& table);

}  // namespace veldra::commands
