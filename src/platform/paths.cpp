/*
 * Holds the process-wide override of the program folder, guarded by one mutex, and takes the data
 * root from program_root(). Each DataRootOverride saves the value it replaces and puts it back
 * when destroyed, so nested ones must end in reverse order of creation.
 */
#include "platform/paths.h"

#include <mutex>
#include <optional>

#include "platform/utf8.h"

namespace veldra::platform {
namespace {

std::mutex g_override_mutex;
std::optional<std::filesystem::path> g_override;

std::optional<std::filesystem::path> current_override() {
  // The path is copied under the lock, so a later change of the override cannot touch the caller's
  // value.
  std::lock_guard lock(g_override_mutex);
  return g_override;
}

}  // namespace

// The test override of program_root(), used by the system's own program_root().
std::optional<std::filesystem::path> program_root_override() { return current_override(); }

std::filesystem::path data_root() { return program_root(); }

std::string display(const std::filesystem::path& p) { return to_valid_utf8(path_to_utf8(p)); }

DataRootOverride::DataRootOverride(std::filesystem::path root) {
  std::lock_guard lock(g_override_mutex);
  // An empty path stands for "no override before"; the destructor turns it back into an unset
  // optional.
  previous_ = g_override.value_or(std::filesystem::path{});
  g_override = std::move(root);
}

DataRootOverride::~DataRootOverride() {
  std::lock_guard lock(g_override_mutex);
  if (previous_.empty())
    g_override.reset();
  else
    g_override = previous_;
}

}  // namespace veldra::platform
