#pragma once
// Child processes: start a program with an argument vector, read what it prints, wait for
// its end.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace veldra::platform {

// Where a child's standard stream goes.
enum class Stdio {
  inherit,  // the parent's own
  null,     // the null device
  pipe,     // standard output only: read with Process::read_output()
};

struct SpawnOptions {
  // Variables set for the child, replacing any of the same name; the rest of the parent's
  // environment is passed on.
  std::vector<std::pair<std::string, std::string>> environment;
  Stdio input = Stdio::inherit;
  Stdio output = Stdio::inherit;
  Stdio error = Stdio::inherit;
};

// How a child ended: by returning or exiting with `code`, or killed, `code` then being the
// signal number (Linux) or the exception status (Windows: 0xC0000000 and above, as left by
// an access violation or an abort by the system).
struct ExitStatus {
  bool killed = false;
  int64_t code = 0;
};

// The child's standard output, up to the limit asked for; `timed_out` when the deadline came
// before the child closed its output.
struct ProcessOutput {
  std::string text;
  bool timed_out = false;
};

class Process {
 public:
  // Starts `program` (a path, not looked up in PATH) with `argv` as its whole argument
  // vector, argv[0] included. On Windows the vector is joined into one command line quoted
  // so that the child's C runtime splits it back into the same strings.
  [[nodiscard]] static Result<Process> spawn(const std::filesystem::path& program,
                                             const std::vector<std::string>& argv,
                                             const SpawnOptions& options = {});

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Lets go of the child without waiting: it runs on (a restarted program outlives the
  // process that started it).
  ~Process();

  // The system's process id.
  int64_t id() const { return id_; }

  // Reads the child's piped standard output until it closes it or `deadline` passes,
  // keeping the first `limit` bytes (the rest is read and dropped).
  [[nodiscard]] Result<ProcessOutput> read_output(std::chrono::steady_clock::time_point deadline,
                                                  size_t limit);
  // Ends the child at once (SIGKILL; TerminateProcess).
  void kill();
  // Waits for the child's end. Once waited for, the child is gone from the system's table.
  [[nodiscard]] Result<ExitStatus> wait();

 private:
  Process() = default;
  // The system's part of spawn, once the request is known to be one it can start.
  static Result<Process> start(const std::filesystem::path& program,
                               const std::vector<std::string>& argv, const SpawnOptions& options);
  void release();
  int64_t id_ = -1;
  // Windows: the process handle; unused on Linux.
  std::intptr_t handle_ = -1;
  // The read end of the output pipe (a descriptor or a HANDLE), -1 without one.
  std::intptr_t output_ = -1;
  bool waited_ = false;
};

// The running program, as a path that starts it again (Linux: /proc/self/exe, which names
// the same program even if its file was renamed since).
std::filesystem::path current_program();

// Quotes one argument for a Windows command line, as the C runtime splits it back: kept as
// it is when it has no blank or quote, else in quotes with the backslashes before a quote
// doubled. Used by the Windows spawn; here for its tests.
std::string quote_windows_argument(std::string_view argument);

}  // namespace veldra::platform
