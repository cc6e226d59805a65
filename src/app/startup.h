#pragma once
// Start-up shared by the window program and veldra-cli: roots, configuration, log,
// pending markers, registry.
#include <filesystem>
#include <memory>
#include <string>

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

// Builds the registry of installed extensions, logging the outcome.
std::unique_ptr<Registry> build_registry(const Roots& roots);

}  // namespace veldra::app
