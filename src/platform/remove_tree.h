#pragma once
// Removing a directory tree without ever following a link: a link inside the tree (or at
// its top) is removed itself, never what it points to, and a directory is opened relative
// to its parent so that a directory swapped for a link meanwhile is not entered.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace veldra::platform {

// The first call of a tree removal that failed: which call, on which path, its error
// number (the system's, for system_error_text).
struct RemoveTreeFailure {
  int err = 0;
  std::string call;
  std::filesystem::path path;
  explicit operator bool() const { return err != 0; }
};

struct RemoveTreeOptions {
  // Names removed last from the top directory, in this order, after everything else:
  // files that identify the tree, so that a removal cut short still leaves it
  // recognisable.
  std::vector<std::string> last_names;
  // Asked before each entry below the top is removed; a nonzero error number fails that
  // entry as if the system had answered it (a test seam).
  std::function<int(const std::filesystem::path&)> fault;
};

// Removes the tree at `path`. A missing path is no failure; a link there is removed; a
// file there is refused (ENOTDIR, call "rmdir"). Keeps going after a failure so that as
// much as possible goes, and answers the first failure.
RemoveTreeFailure remove_tree(const std::filesystem::path& path,
                              const RemoveTreeOptions& options = {});

// Removes one file or link (never a directory). Answers the system's error number (ENOENT
// for a missing one), 0 on success.
int remove_file(const std::filesystem::path& path);
// Removes a directory only when it is empty (never a file). The system's error number, or 0.
int remove_empty_directory(const std::filesystem::path& path);

}  // namespace veldra::platform
