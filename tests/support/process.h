#pragma once
// Running the project's programs as child processes from a test.
#include <filesystem>
#include <string>
#include <string_view>

namespace veldra::test_support {

struct ProcessResult {
  int code;  // the exit code, or -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// Runs `command` through /bin/sh and captures both output streams (read concurrently,
// so a chatty child cannot block on a full pipe).
ProcessResult run_shell(const std::string& command);

// `s` as one word for /bin/sh, whatever it holds.
std::string shell_quote(std::string_view s);

// The whole file, or "" when it cannot be read.
std::string slurp(const std::filesystem::path& path);

}  // namespace veldra::test_support
