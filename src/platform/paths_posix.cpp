/*
 * Finds the running executable's folder through procfs unless an override is set, and passes path
 * text through byte for byte.
 */
#include "platform/paths.h"

#include <optional>

namespace veldra::platform {

std::optional<std::filesystem::path> program_root_override();

std::filesystem::path program_root() {
  if (auto o = program_root_override()) return *o;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // A link that cannot be read answers the current folder, as the error_code overload reports
  // failure without throwing.
  if (ec || !exe.has_parent_path() || exe.parent_path().empty()) return ".";
  return exe.parent_path();
}

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(text); }

std::string path_to_utf8(const std::filesystem::path& p) { return p.native(); }

}  // namespace veldra::platform
