#pragma once
// Running the project's programs as child processes from a test.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace veldra::test_support {

struct ProcessResult {
  int code;  // the exit code, or -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// Runs `program` with `args` (no shell in between), standard input empty, and captures
// both output streams (read concurrently, so a chatty child cannot block on a full pipe).
// The arguments reach the child exactly (on Windows they are quoted for its command line).
ProcessResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args);

#ifdef _WIN32
// `arg` as one argument of a Windows command line, by the rules the C runtime's parser
// (and CommandLineToArgvW) reads it with.
std::wstring windows_quoted(const std::wstring& arg);
#else
// Runs `command` through /bin/sh and captures both output streams as run_program does.
ProcessResult run_shell(const std::string& command);

// `s` as one word for /bin/sh, whatever it holds.
std::string shell_quote(std::string_view s);
#endif

// The whole file, or "" when it cannot be read.
std::string slurp(const std::filesystem::path& path);

}  // namespace veldra::test_support
