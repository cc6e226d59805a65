/*
 * Starts child processes through CreateProcessW, collects what they print and reports how they
 * ended. start() builds the command line, the environment block and the standard handles, then
 * leaves the process handle, and the read end of an output pipe if there is one, in the Process as
 * integers where -1 means none. read_output() drains that pipe and closes it, wait() takes the
 * exit status once, and release() closes whatever is still held. With piped output, read before
 * waiting: a child blocked on a full pipe never exits, and wait() has no deadline.
 */
#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cwchar>
#include <utility>
#include <cwctype>
#include <string_view>

#include "platform/files.h"
#include "platform/win32.h"

namespace veldra::platform {
namespace {

// Reads the thread's last error, so it has to run before another system call replaces it. In a
// return statement it does: the text is built before the destructors of local handles call
// CloseHandle.
std::unexpected<std::string> last_error() { return std::unexpected(last_error_text()); }

HANDLE native(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// A handle closed on scope exit unless released.
struct Owned {
  HANDLE h = nullptr;
  ~Owned() {
    // Both values mean no handle: null is the initial state, INVALID_HANDLE_VALUE is what a failed
    // CreateFileW leaves in h.
    if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
  HANDLE release() { return std::exchange(h, nullptr); }
};

// The name part of an environment entry; Windows keeps per-drive folders in entries that
// start with '=' ("=C:=C:\\x"), whose name runs to the second '='.
std::wstring_view entry_name(std::wstring_view entry) {
  // The search starts at index 1 so that a leading '=' counts as part of the name: "PATH=x" gives
  // "PATH" and "=C:=C:\x" gives "=C:". Without a later '=' the whole entry is the name.
  return entry.substr(0, entry.find(L'=', 1));
}

// Compares ordinally and without regard to case, so setting "Path" replaces an inherited "PATH"
// instead of adding a second entry.
bool same_name(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The parent's environment less the names `options` sets, then those, sorted by name
// without regard to case as CreateProcessW expects; an empty block when nothing is set
// (the child then inherits the parent's own).
std::wstring environment_block(const SpawnOptions& options) {
  if (options.environment.empty()) return {};
  std::vector<std::wstring> entries;
  std::vector<std::wstring> names;
  for (const auto& [name, value] : options.environment) names.push_back(widen(name));
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    // The block is a run of null-terminated strings ended by an empty one, hence the step of
    // length plus one and the stop at a null first character.
    for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) {
      const std::wstring_view entry(e);
      const bool replaced = std::any_of(names.begin(), names.end(), [&](const std::wstring& n) {
        return same_name(entry_name(entry), n);
      });
      if (!replaced) entries.emplace_back(entry);
    }
    ::FreeEnvironmentStringsW(block);
  }
  // names[i] was made from environment[i], so the same index pairs each widened name with its
  // value.
  for (size_t i = 0; i < names.size(); ++i)
    entries.push_back(names[i] + L"=" + widen(options.environment[i].second));
  // Compares names only, not whole entries, because '=' and the value would otherwise take part in
  // the order. Equal names keep the order they were added in.
  std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    const auto na = entry_name(a), nb = entry_name(b);
    return ::CompareStringOrdinal(na.data(), static_cast<int>(na.size()), nb.data(),
                                  static_cast<int>(nb.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::wstring out;
  for (const auto& e : entries) {
    out += e;
    out.push_back(L'\0');
  }
  // A second null after the last entry's own ends the block: A=1 and B=2 become "A=1\0B=2\0\0".
  out.push_back(L'\0');
  return out;
}

// The TRUE in the security attributes makes the handle inheritable; without it the child could not
// use the handle placed in its startup information.
HANDLE open_null(bool for_writing) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return ::CreateFileW(L"NUL", for_writing ? GENERIC_WRITE : GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
}

}  // namespace

// Any failure returns through the Owned handles, which close what was opened so far. The program
// is passed apart from argv, so argv[0] is only what the child sees as its name and does not
// choose the executable.
Result<Process> Process::start(const std::filesystem::path& program,
                               const std::vector<std::string>& argv,
                               const SpawnOptions& options) {
  std::string line;
  for (const auto& a : argv) line += (line.empty() ? "" : " ") + quote_windows_argument(a);
  // Kept in a modifiable string because CreateProcessW may write into the command line it is
  // given.
  std::wstring command_line = widen(line);
  std::wstring env = environment_block(options);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  // The child's ends close here on return, after the child has its own copies. This matters for
  // the pipe: a write end left open in the parent would keep read_output() from ever seeing the
  // pipe break.
  Owned child_in, child_out, child_err, parent_out;
  const bool redirect = options.input != Stdio::inherit || options.output != Stdio::inherit ||
                        options.error != Stdio::inherit;
  if (redirect) {
    // With this flag the child takes all three handles from si, so each starts as the parent's own
    // and only the redirected ones are replaced below.
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    if (options.input == Stdio::null) {
      if ((child_in.h = open_null(false)) == INVALID_HANDLE_VALUE) return last_error();
      si.hStdInput = child_in.h;
    }
    if (options.output == Stdio::null) {
      if ((child_out.h = open_null(true)) == INVALID_HANDLE_VALUE) return last_error();
      si.hStdOutput = child_out.h;
    } else if (options.output == Stdio::pipe) {
      SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
      if (!::CreatePipe(&parent_out.h, &child_out.h, &sa, 0)) return last_error();
      // Only the child's end is inherited.
      ::SetHandleInformation(parent_out.h, HANDLE_FLAG_INHERIT, 0);
      si.hStdOutput = child_out.h;
    }
    if (options.error == Stdio::null) {
      if ((child_err.h = open_null(true)) == INVALID_HANDLE_VALUE) return last_error();
      si.hStdError = child_err.h;
    }
  }
  PROCESS_INFORMATION pi{};
  // Handles are inherited only when streams are redirected. The Unicode flag is needed because the
  // environment block is made of wide characters.
  if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, redirect ? TRUE : FALSE,
                        CREATE_UNICODE_ENVIRONMENT, env.empty() ? nullptr : env.data(), nullptr,
                        &si, &pi))
    return last_error();
  ::CloseHandle(pi.hThread);
  Process p;
  p.id_ = pi.dwProcessId;
  p.handle_ = reinterpret_cast<std::intptr_t>(pi.hProcess);
  // Ownership of the read end moves to the Process; without release() the handle would be closed
  // on return and output_ would name a dead handle.
  if (parent_out.h) p.output_ = reinterpret_cast<std::intptr_t>(parent_out.release());
  return p;
}

// Resetting to -1 makes a second call harmless. Closing the process handle does not end a child
// that is still running.
void Process::release() {
  if (output_ != -1) ::CloseHandle(native(output_));
  if (handle_ != -1) ::CloseHandle(native(handle_));
  output_ = -1;
  handle_ = -1;
  id_ = -1;
  waited_ = false;
}

// An anonymous pipe cannot be waited on with a deadline: it is polled for what it holds.
Result<ProcessOutput> Process::read_output(std::chrono::steady_clock::time_point deadline,
                                           size_t limit) {
  if (output_ == -1) return std::unexpected("the child's output is not piped");
  ProcessOutput out;
  // Used only to carry an error: while it holds a value, the text gathered in out is what gets
  // returned. After a read error that text is discarded.
  Result<ProcessOutput> result = out;
  for (;;) {
    DWORD available = 0;
    // Once the writers are gone and the buffer is empty the peek fails with ERROR_BROKEN_PIPE,
    // which is the normal end of output and not an error.
    if (!::PeekNamedPipe(native(output_), nullptr, 0, nullptr, &available, nullptr)) {
      if (::GetLastError() != ERROR_BROKEN_PIPE) result = last_error();
      break;
    }
    if (available == 0) {
      // The deadline is looked at only when the pipe is empty. Less than a whole millisecond
      // rounds down to 0 and counts as expired; with 3 ms left the sleep is 3 ms, with 500 ms left
      // it is 10.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        out.timed_out = true;
        break;
      }
      ::Sleep(static_cast<DWORD>(std::min<int64_t>(left.count(), 10)));
      continue;
    }
    char buf[4096];
    DWORD n = 0;
    // Asks for no more than the peek reported, so the read finds its data waiting and does not
    // block past the deadline.
    if (!::ReadFile(native(output_), buf, std::min<DWORD>(available, sizeof buf), &n, nullptr)) {
      if (::GetLastError() != ERROR_BROKEN_PIPE) result = last_error();
      break;
    }
    // Output beyond the limit is still read but dropped, so the child does not stall on a full
    // pipe. With a limit of 5000 and two reads of 4096, the second adds 904 bytes.
    if (out.text.size() < limit)
      out.text.append(buf, std::min(static_cast<size_t>(n), limit - out.text.size()));
  }
  ::CloseHandle(native(output_));
  output_ = -1;
  if (!result) return result;
  return out;
}

void Process::kill() {
  // After a successful wait() the child has already ended, so there is nothing to terminate.
  if (handle_ != -1 && !waited_) ::TerminateProcess(native(handle_), 1);
}

Result<ExitStatus> Process::wait() {
  if (handle_ == -1 || waited_) return std::unexpected("no child to wait for");
  if (::WaitForSingleObject(native(handle_), INFINITE) != WAIT_OBJECT_0) return last_error();
  DWORD code = 0;
  if (!::GetExitCodeProcess(native(handle_), &code)) return last_error();
  // Set only once the code has been read, so a failed call leaves the child waitable. The handle
  // stays open until release().
  waited_ = true;
  // An exception status (an access violation, a stack overflow, ...) is what a signal is
  // on Linux: the child did not end by itself.
  if (code >= 0xC0000000u) return ExitStatus{true, static_cast<int64_t>(code)};
  // Widening from the unsigned DWORD keeps large codes positive: 0xC0000005 is reported above as
  // 3221225477.
  return ExitStatus{false, static_cast<int64_t>(code)};
}

// Answers an empty path on failure.
std::filesystem::path current_program() {
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    if (n == 0) return {};
    // A result equal to the buffer size means the name was cut off, so only a smaller one is
    // accepted. The buffer doubles from 260 up to 33280, the last size tried.
    if (n < name.size()) {
      name.resize(n);
      return std::filesystem::path(name);
    }
    if (name.size() >= 32768) return {};
    name.resize(name.size() * 2);
  }
}

}  // namespace veldra::platform
