/*
 * Starts a child process without a shell unless asked for one, collects its two output streams
 * through pipes and waits for it to end. run_program and run_shell only build the argument list;
 * spawn_and_wait does the work and drain reads both pipes. The order matters: spawn, close the
 * parent's write ends, drain to end of file, then wait.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <tuple>
#include <vector>

extern char** environ;

namespace veldra::test_support {
namespace {

// Owns both ends of a pipe; -1 marks an end already closed, so closing twice does nothing.
struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    // Close-on-exec keeps the original ends out of the child, which gets only the copies that dup2
    // makes on its standard streams.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

// Reads both pipes until each reaches end of file.
void drain(Pipe& out, Pipe& err, std::string& out_text, std::string& err_text) {
  std::array<char, 4096> buf;
  while (out.read >= 0 || err.read >= 0) {
    // A closed pipe has descriptor -1, which poll ignores, so the loop goes on with the other one
    // alone.
    std::array<pollfd, 2> fds{pollfd{out.read, POLLIN, 0}, pollfd{err.read, POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    for (auto [fd, pipe, text] : {std::tuple{fds[0], &out, &out_text}, {fds[1], &err, &err_text}}) {
      if (fd.fd < 0 || !(fd.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fd.fd, buf.data(), buf.size());
      if (n > 0)
        text->append(buf.data(), static_cast<size_t>(n));
      else if (n == 0 || errno != EINTR)
        pipe->close_read();
    }
  }
}

// Spawns `path` with `argv`, its output streams on pipes, and waits for it.
ProcessResult spawn_and_wait(const char* path, const std::vector<const char*>& argv) {
  Pipe out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path, &actions, nullptr, const_cast<char**>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn failed for ") + path);
  // While the parent holds a write end, its read end never reaches end of file and drain would not
  // return.
  out.close_write();
  err.close_write();

  ProcessResult result{-1, {}, {}};
  drain(out, err, result.out, result.err);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal keeps the code -1.
  if (WIFEXITED(status)) result.code = WEXITSTATUS(status);
  return result;
}

}  // namespace

ProcessResult run_shell(const std::string& command) {
  return spawn_and_wait("/bin/sh", {"/bin/sh", "-c", command.c_str(), nullptr});
}

ProcessResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<const char*> argv{program.c_str()};
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  return spawn_and_wait(program.c_str(), argv);
}

std::string shell_quote(std::string_view s) {
  std::string q = "'";
  // A quote cannot stand inside single quotes, so it closes them, adds an escaped quote and
  // reopens them: it's becomes 'it'\''s'.
  for (char c : s) q += (c == '\'') ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace veldra::test_support
