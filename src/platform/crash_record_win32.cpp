// The crash record on Windows: a shared file mapping, an exclusive LockFileEx on a lock
// file beside it, and an unhandled-exception filter (with a SIGABRT handler for abort()) in
// place of the fatal signal handlers. The exception is put down as the signal of the same
// kind, so the file reads the same on both systems.
#include <windows.h>

#include <csignal>

#include "platform/crash_record_state.h"
#include "platform/paths.h"
#include "platform/result.h"
#include "platform/win32.h"

namespace veldra::platform::crash::detail {
namespace {

namespace fs = std::filesystem;

std::string fmt_error(const fs::path& path) {
  return "failed to open " + display(path) + ": " + last_error_text();
}

HANDLE g_lock = INVALID_HANDLE_VALUE;  // held while a record is open: it holds the lock

LPTOP_LEVEL_EXCEPTION_FILTER g_previous_filter = nullptr;
using SignalHandler = void (*)(int);
SignalHandler g_previous_abort = SIG_DFL;

// The signal an exception stands for; exceptions of no such kind keep their code.
int32_t signal_of(DWORD code) noexcept {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_STACK_OVERFLOW:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
    case EXCEPTION_GUARD_PAGE:
      return SIGSEGV;
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
      return SIGILL;
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_STACK_CHECK:
    case EXCEPTION_FLT_UNDERFLOW:
      return SIGFPE;
    default:
      return static_cast<int32_t>(code);
  }
}

// Runs on the faulting thread once no handler took the exception: marks the record and
// lets whatever handled it before (in the end the system's report) end the process.
LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD* ex = info != nullptr ? info->ExceptionRecord : nullptr;
  if (ex != nullptr) {
    mark_crashed(signal_of(ex->ExceptionCode), reinterpret_cast<uintptr_t>(ex->ExceptionAddress));
  }
  if (g_previous_filter != nullptr) return g_previous_filter(info);
  return EXCEPTION_CONTINUE_SEARCH;
}

// abort() raises SIGABRT through the C runtime, no exception: mark, then abort as before.
void on_abort(int sig) {
  mark_crashed(SIGABRT, 0);
  std::signal(sig, g_previous_abort);
  std::raise(sig);
}

}  // namespace

Result<Record*> map_record(const fs::path& path, const fs::path& lock_path) {
  // Neither file is followed when it is a link: both are this program's own.
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE lock = ::CreateFileW(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE, kShare, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                              nullptr);
  if (lock == INVALID_HANDLE_VALUE) return std::unexpected(fmt_error(lock_path));
  OVERLAPPED whole{};
  if (!::LockFileEx(lock, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole)) {
    ::CloseHandle(lock);
    return std::unexpected(display(path) +
                           " is in use by another copy of the program; this run records nothing");
  }
  auto fail = [&](HANDLE file) -> Result<Record*> {
    std::string why = fmt_error(path);
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
    ::CloseHandle(lock);
    return std::unexpected(std::move(why));
  };
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShare, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                              nullptr);
  if (file == INVALID_HANDLE_VALUE) return fail(file);
  // A file this process still maps (a record opened again) already has the size; a mapped
  // file cannot be cut, so it is only resized when it differs.
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file, &size)) return fail(file);
  if (static_cast<uint64_t>(size.QuadPart) != kFileBytes) {
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(kFileBytes);
    if (!::SetFilePointerEx(file, end, nullptr, FILE_BEGIN) || !::SetEndOfFile(file))
      return fail(file);
  }
  HANDLE mapping = ::CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0,
                                        static_cast<DWORD>(kFileBytes), nullptr);
  if (mapping == nullptr) return fail(file);
  void* view = ::MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, kFileBytes);
  if (view == nullptr) {
    std::string why = fmt_error(path);
    ::CloseHandle(mapping);
    ::CloseHandle(file);
    ::CloseHandle(lock);
    return std::unexpected(std::move(why));
  }
  // The view keeps the mapping and the file open.
  ::CloseHandle(mapping);
  ::CloseHandle(file);
  g_lock = lock;
  return static_cast<Record*>(view);
}

void release_record(Record* record) {
  ::FlushViewOfFile(record, kFileBytes);
  ::CloseHandle(g_lock);  // closing the handle releases its lock
  g_lock = INVALID_HANDLE_VALUE;
}

uint32_t process_id() noexcept {
  return static_cast<uint32_t>(::GetCurrentProcessId());
}

void install_fatal_handler() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  g_previous_filter = ::SetUnhandledExceptionFilter(&on_unhandled_exception);
  g_previous_abort = std::signal(SIGABRT, &on_abort);
  if (g_previous_abort == SIG_ERR) g_previous_abort = SIG_DFL;
}

// A thread whose stack overflowed runs the filter on what is left of it: keep some back.
void* prepare_thread() noexcept {
  ULONG reserve = 64 * 1024;
  ::SetThreadStackGuarantee(&reserve);
  return nullptr;
}

void release_thread(void*) noexcept {}

bool image_range(const void* image, uint64_t& lo, uint64_t& hi) noexcept {
  // The image's own headers give its size in memory.
  const auto* base = static_cast<const unsigned char*>(image);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew <= 0) return false;
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  if (nt->Signature != IMAGE_NT_SIGNATURE) return false;
  lo = reinterpret_cast<uintptr_t>(base);
  hi = lo + nt->OptionalHeader.SizeOfImage;
  return true;
}

}  // namespace veldra::platform::crash::detail
