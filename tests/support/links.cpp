#include "support/links.h"

#ifdef _WIN32
#include <windows.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "support/process.h"
#endif

namespace veldra::test_support {
namespace fs = std::filesystem;

#ifndef _WIN32

std::string make_directory_link(const fs::path& target, const fs::path& link) {
  std::error_code ec;
  fs::create_directory_symlink(target, link, ec);
  return ec ? ec.message() : "";
}

void remove_directory_link(const fs::path& link) {
  std::error_code ec;
  fs::remove(link, ec);
}

bool running_under_wine() { return false; }

#else

namespace {

// The Unix name of a Windows path, through Wine's own export.
std::string unix_name(const fs::path& path) {
  using Fn = char* (*)(const wchar_t*);
  auto fn = reinterpret_cast<Fn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!fn) return {};
  char* name = fn(path.c_str());
  if (!name) return {};
  std::string out = name;
  ::HeapFree(::GetProcessHeap(), 0, name);
  return out;
}

bool is_link(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Runs a Unix program (Wine starts one natively, its arguments split from the command line
// by the Windows rules) and waits until `done` holds: Wine gives no usable exit status for
// a Unix process.
template <typename Done>
bool run_unix(const wchar_t* program, const std::vector<std::string>& args, Done done) {
  std::wstring command = windows_quoted(program);
  for (const auto& a : args) command += L" " + windows_quoted(platform::path_from_utf8(a).wstring());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(program, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return false;
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

}  // namespace

bool running_under_wine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

std::string make_directory_link(const fs::path& target, const fs::path& link) {
  if (::CreateSymbolicLinkW(link.c_str(), target.c_str(),
                            SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
      is_link(link))
    return "";
  if (!running_under_wine()) return "no symbolic links without developer mode or elevation";
  const std::string from = unix_name(target), to = unix_name(link);
  if (from.empty() || to.empty()) return "Wine gives no Unix names";
  // Wine 8 answers TRUE to CreateSymbolicLinkW and makes nothing.
  if (!run_unix(L"Z:\\bin\\ln", {"-s", "--", from, to}, [&] { return is_link(link); }))
    return "ln did not make the link";
  return "";
}

void remove_directory_link(const fs::path& link) {
  if (!is_link(link)) return;
  if (::RemoveDirectoryW(link.c_str()) || !running_under_wine()) return;
  // Wine cannot remove a Unix symbolic link to a directory itself.
  const std::string name = unix_name(link);
  if (!name.empty())
    run_unix(L"Z:\\bin\\rm", {"-f", "--", name}, [&] { return !is_link(link); });
}

#endif

}  // namespace veldra::test_support
