// The child the process tests start: it does what its first argument says.
//   echo <args...>   prints each further argument in hex, one per line
//   env <name>       prints the variable's value in hex, or "unset"
//   exit <n>         ends with status n
//   crash            dies of an access violation (on Windows ends with its status, so
//                    that no debugger is offered)
//   sleep            sleeps a minute
//   flood <n>        prints n bytes
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

namespace {

void print_hex(const std::string& s) {
  for (unsigned char c : s) std::printf("%02x", c);
  std::printf("\n");
}

// The arguments as UTF-8: on Windows from the wide command line, as a program of ours
// reads it.
std::vector<std::string> arguments(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(size > 0 ? size - 1 : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, s.data(), size, nullptr, nullptr);
    out.push_back(s);
  }
  ::LocalFree(wide);
  return out;
#else
  return std::vector<std::string>(argv, argv + argc);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = arguments(argc, argv);
  if (args.size() < 2) return 100;
  const std::string& mode = args[1];
  if (mode == "echo") {
    for (size_t i = 2; i < args.size(); ++i) print_hex(args[i]);
    return 0;
  }
  if (mode == "env" && args.size() == 3) {
    const char* value = std::getenv(args[2].c_str());
    if (value)
      print_hex(value);
    else
      std::printf("unset\n");
    return 0;
  }
  if (mode == "exit" && args.size() == 3) return std::atoi(args[2].c_str());
  if (mode == "crash") {
#ifdef _WIN32
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(EXCEPTION_ACCESS_VIOLATION));
#endif
    // A real segmentation fault with the default action, whatever handler a sanitizer
    // build installed for it.
    std::signal(SIGSEGV, SIG_DFL);
    std::raise(SIGSEGV);
    return 0;
  }
  if (mode == "sleep") {
    std::this_thread::sleep_for(std::chrono::minutes(1));
    return 0;
  }
  if (mode == "flood" && args.size() == 3) {
    const std::string chunk(1000, 'x');
    for (long left = std::atol(args[2].c_str()); left > 0; left -= 1000)
      std::fwrite(chunk.data(), 1, left < 1000 ? static_cast<size_t>(left) : 1000, stdout);
    return 0;
  }
  return 101;
}
