#pragma once
// Small questions about files that std::filesystem does not answer.
#include <filesystem>

namespace veldra::platform {

// Opens `path` for reading and closes it again: 0 when that worked, else the system's error
// number (for system_error_text), so that a caller can report "open <path>: <reason>"
// before handing the path to a reader that would only say it failed.
int probe_readable(const std::filesystem::path& path);

}  // namespace veldra::platform
