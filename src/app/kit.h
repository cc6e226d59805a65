#pragma once
// `veldra-cli new`: writes a working extension project from the built-in kit.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>
#include "platform/result.h"

namespace veldra::app {

struct NewOptions {
  bool page = true;    // a page module project (Vite build, Vitest tests, type check)
  bool native = true;  // a native capability library in C with a Makefile
};

// Writes the project for `eid` into `dir`, which must not exist yet (or be an empty
// folder). Answers the files written, relative to `dir`. Errors are one line.
[[nodiscard]] Result<std::vector<std::string>> write_new_extension(
    const std::filesystem::path& dir, const std::string& eid, const NewOptions& options);

}  // namespace veldra::app
