#include "support/process.h"

#include <windows.h>

#include <stdexcept>
#include <thread>

#include "platform/paths.h"

namespace veldra::test_support {

// `arg` as one argument of a command line, by the rules the C runtime's parser (and
// CommandLineToArgvW) reads it with: quotes around it, a quote escaped with a backslash,
// and backslashes doubled where a quote follows them.
std::wstring windows_quoted(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, L'\\');
  return out + L"\"";
}

namespace {

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE* out() { return &h_; }
  HANDLE get() const { return h_; }
  void reset() {
    if (h_ && h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// A pipe whose write end the child inherits.
struct Pipe {
  Handle read, write;
  Pipe() {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    if (!::CreatePipe(read.out(), write.out(), &inherit, 0)) throw std::runtime_error("CreatePipe failed");
    ::SetHandleInformation(read.get(), HANDLE_FLAG_INHERIT, 0);
  }
};

void read_all(HANDLE from, std::string& into) {
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(from, buf, sizeof buf, &n, nullptr) && n > 0) into.append(buf, n);
}

}  // namespace

ProcessResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::wstring command = windows_quoted(program.wstring());
  for (const auto& a : args) command += L" " + windows_quoted(platform::path_from_utf8(a).wstring());

  Pipe out, err;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  Handle input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = input.get();
  si.hStdOutput = out.write.get();
  si.hStdError = err.write.get();
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &si, &pi))
    throw std::runtime_error("CreateProcessW failed for " + platform::path_to_utf8(program));
  Handle process(pi.hProcess), thread(pi.hThread);
  // Only the child holds the write ends now, so each read ends when the child is done.
  out.write.reset();
  err.write.reset();

  ProcessResult result{-1, {}, {}};
  std::thread err_reader([&] { read_all(err.read.get(), result.err); });
  read_all(out.read.get(), result.out);
  err_reader.join();
  ::WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  if (::GetExitCodeProcess(process.get(), &code)) result.code = static_cast<int>(code);
  return result;
}

}  // namespace veldra::test_support
