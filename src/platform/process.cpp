/*
 * Holds the parts of child handling that do not depend on the system: passing on ownership,
 * checking a spawn request before start() receives it, and quoting arguments for a Windows command
 * line.
 */
#include "platform/process.h"

#include <utility>

namespace veldra::platform {

// The source is left with -1 everywhere, so its destructor has nothing to release.
Process::Process(Process&& other) noexcept
    : id_(std::exchange(other.id_, -1)),
      handle_(std::exchange(other.handle_, -1)),
      output_(std::exchange(other.output_, -1)),
      waited_(std::exchange(other.waited_, false)) {}

Process& Process::operator=(Process&& other) noexcept {
  // Without this test a self-move would release the very child it is meant to keep.
  if (this != &other) {
    release();
    id_ = std::exchange(other.id_, -1);
    handle_ = std::exchange(other.handle_, -1);
    output_ = std::exchange(other.output_, -1);
    waited_ = std::exchange(other.waited_, false);
  }
  return *this;
}

Process::~Process() { release(); }

Result<Process> Process::spawn(const std::filesystem::path& program,
                               const std::vector<std::string>& argv,
                               const SpawnOptions& options) {
  if (argv.empty()) return std::unexpected("no argument vector (argv[0] is needed)");
  if (options.input == Stdio::pipe || options.error == Stdio::pipe)
    return std::unexpected("only standard output can be piped");
  return start(program, argv, options);
}

std::string quote_windows_argument(std::string_view argument) {
  // An empty argument needs quotes too, or it would vanish from the command line.
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos)
    return std::string(argument);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them: then each is doubled and the
    // quote escaped with one more.
    if (c == '"') backslashes = backslashes * 2 + 1;
    // For a\"b the one backslash becomes three before the quote, giving "a\\\"b"; in C:\my dir the
    // backslash stands before a letter and stays single.
    out.append(backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  // Before the closing quote, backslashes are doubled too.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

}  // namespace veldra::platform
