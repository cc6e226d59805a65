/*
 * Starts a child with posix_spawn, drains its output pipe up to a deadline and reaps it with
 * waitpid. start() returns a Process owning the pid and, with piped output, the pipe's read end.
 * read_output() closes that end when it succeeds, so it can succeed only once per child, and
 * wait() sets waited_, after which kill() does nothing. With piped output, read before waiting: a
 * child blocked on a full pipe does not end.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/files.h"

extern char** environ;

namespace veldra::platform {
namespace {

std::unexpected<std::string> os_error(int err) { return std::unexpected(system_error_text(err)); }

// The parent's environment less the names `options` sets, then those.
std::vector<std::string> child_environment(const SpawnOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    // An entry without '=' counts as a name in full, since substr() takes npos as "to the end".
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [set, value] : options.environment) replaced = replaced || set == name;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : options.environment) env.push_back(name + "=" + value);
  return env;
}

// posix_spawn_file_actions_t, destroyed on every path.
struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

void add_null(FileActions& fa, int fd, int mode) {
  posix_spawn_file_actions_addopen(&fa.actions, fd, "/dev/null", mode, 0);
}

}  // namespace

Result<Process> Process::start(const std::filesystem::path& program,
                               const std::vector<std::string>& argv,
                               const SpawnOptions& options) {
  FileActions fa;
  int pipe_fds[2] = {-1, -1};
  if (options.output == Stdio::pipe) {
    // Close-on-exec keeps both original ends out of the started program; the duplicate made on
    // descriptor 1 does not carry the flag and stays open.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return os_error(errno);
    posix_spawn_file_actions_adddup2(&fa.actions, pipe_fds[1], 1);
  } else if (options.output == Stdio::null) {
    add_null(fa, 1, O_WRONLY);
  }
  if (options.input == Stdio::null) add_null(fa, 0, O_RDONLY);
  if (options.error == Stdio::null) add_null(fa, 2, O_WRONLY);

  std::vector<char*> args;
  // The pointers borrow from `argv`, as those in `envp` do from `env`, so both vectors must stay
  // unchanged until the spawn returns.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::vector<std::string> env = child_environment(options);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa.actions, nullptr, args.data(), envp.data());
  // The parent must drop its write end, or read_output() would never see end of file after the
  // child closes its own.
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) {
    if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
    return os_error(rc);
  }
  Process p;
  p.id_ = pid;
  p.output_ = pipe_fds[0];
  return p;
}

// Closes the pipe but neither signals nor reaps the child.
void Process::release() {
  if (output_ >= 0) ::close(static_cast<int>(output_));
  output_ = -1;
  id_ = -1;
  waited_ = false;
}

Result<ProcessOutput> Process::read_output(std::chrono::steady_clock::time_point deadline,
                                           size_t limit) {
  if (output_ < 0) return std::unexpected("the child's output is not piped");
  ProcessOutput out;
  for (;;) {
    // The cast drops fractions, so less than one millisecond left already counts as timed out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      out.timed_out = true;
      break;
    }
    pollfd p{static_cast<int>(output_), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return os_error(errno);
    if (ready <= 0) continue;  // the deadline check above ends the wait
    char buf[4096];
    const ssize_t n = ::read(static_cast<int>(output_), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    if (n == 0) break;
    // Past the limit, bytes are still read so that the child does not block on a full pipe: with
    // limit 5000, a second read of 4096 adds 904.
    if (out.text.size() < limit)
      out.text.append(buf, std::min(static_cast<size_t>(n), limit - out.text.size()));
  }
  ::close(static_cast<int>(output_));
  // Reached on timeout as well as at end of file; -1 keeps release() from closing the descriptor
  // twice.
  output_ = -1;
  return out;
}

void Process::kill() {
  // After wait() the system may give the pid to another process, and a pid of -1 would signal
  // every process the caller may signal.
  if (id_ > 0 && !waited_) ::kill(static_cast<pid_t>(id_), SIGKILL);
}

Result<ExitStatus> Process::wait() {
  if (id_ <= 0 || waited_) return std::unexpected("no child to wait for");
  int status = 0;
  // A signal handled by the parent can interrupt the wait, which then starts again.
  while (::waitpid(static_cast<pid_t>(id_), &status, 0) < 0) {
    if (errno != EINTR) return os_error(errno);
  }
  waited_ = true;
  if (WIFSIGNALED(status)) return ExitStatus{true, WTERMSIG(status)};
  return ExitStatus{false, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// When spawned, the link is resolved in the new child, which still runs this same program until
// its exec.
std::filesystem::path current_program() { return "/proc/self/exe"; }

}  // namespace veldra::platform
