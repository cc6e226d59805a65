#pragma once
// Start-up shared by the window program and veldra-cli: roots, configuration, log,
// pending markers, registry.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace veldra {
class Registry;
}

namespace veldra::app {

enum class LogSink { file, stderr_only };

struct Roots {
  std::filesystem::path program_root;
  std::filesystem::path data_root;
};

// Computes the roots, loads the configuration (the empty one on any failure), opens the
// log and writes the start-up line.
Roots start_logging(LogSink sink);

// Applies pending install and uninstall markers (after recovering interrupted installs)
// and logs how many were applied. Only the process holding the instance lock calls it.
size_t apply_markers(const Roots& roots);

// True when the command line asks for safe mode (`--safe-mode`).
bool wants_safe_mode(const std::vector<std::string>& argv);

// Logs "still waiting for <eid> <step> after 10 s" once for each extension call or page
// hook that has not returned after 10 s (needs the crash record open).
void start_hang_watch();

// Builds the registry of installed extensions, logging the outcome.
std::unique_ptr<Registry> build_registry(const Roots& roots);

}  // namespace veldra::app
