// The crash record on Linux: a shared file mapping, a flock on a lock file beside it, and
// a handler for the fatal signals that runs on an alternate stack.
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "platform/crash_record_state.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/result.h"

namespace veldra::platform::crash::detail {
namespace {

namespace fs = std::filesystem;

std::string fmt_error(const fs::path& path, int err) {
  return "failed to open " + display(path) + ": " + system_error_text(err);
}

int g_lock_fd = -1;  // kept open while a record is: it holds the lock

constexpr std::array<int, 5> kFatalSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
struct sigaction g_previous[NSIG];

uintptr_t fault_pc(void* context) noexcept {
  auto* uc = static_cast<ucontext_t*>(context);
  if (uc == nullptr) return 0;
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
  return 0;
#endif
}

// Async-signal-safe: marks the record, puts the previous disposition back and lets the
// signal take its course.
void on_fatal_signal(int sig, siginfo_t* info, void* context) {
  mark_crashed(static_cast<int32_t>(sig), fault_pc(context));
  ::sigaction(sig, &g_previous[sig], nullptr);
  // A fault raised by the processor happens again on return, now under the previous
  // disposition; a signal sent by software (abort, kill) is sent again.
  if (info == nullptr || info->si_code <= 0) ::raise(sig);
}

char g_main_alt_stack[64 * 1024];

struct AddressRange {
  uintptr_t base;
  uintptr_t lo = UINTPTR_MAX, hi = 0;
};

int find_range(dl_phdr_info* info, size_t, void* data) {
  auto* range = static_cast<AddressRange*>(data);
  uintptr_t lo = UINTPTR_MAX, hi = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    lo = std::min<uintptr_t>(lo, info->dlpi_addr + ph.p_vaddr);
    hi = std::max<uintptr_t>(hi, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
  }
  if (range->base >= lo && range->base < hi) {
    range->lo = lo;
    range->hi = hi;
    return 1;
  }
  return 0;
}

}  // namespace

Result<Record*> map_record(const fs::path& path, const fs::path& lock_path) {
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return std::unexpected(fmt_error(lock_path, errno));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd);
    return std::unexpected(display(path) +
                           " is in use by another copy of the program; this run records nothing");
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int err = errno;
    ::close(lock_fd);
    return std::unexpected(fmt_error(path, err));
  }
  if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, static_cast<off_t>(kFileBytes)) != 0) {
    const int err = errno;
    ::close(fd);
    ::close(lock_fd);
    return std::unexpected(fmt_error(path, err));
  }
  void* map = ::mmap(nullptr, kFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  const int map_err = errno;
  ::close(fd);  // the mapping keeps what it needs
  if (map == MAP_FAILED) {
    ::close(lock_fd);
    return std::unexpected(fmt_error(path, map_err));
  }
  g_lock_fd = lock_fd;
  return static_cast<Record*>(map);
}

void release_record(Record* record) {
  ::msync(record, kFileBytes, MS_SYNC);
  ::close(g_lock_fd);
  g_lock_fd = -1;
}

uint32_t process_id() noexcept {
  return static_cast<uint32_t>(::getpid());
}

void install_fatal_handler() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
    stack_t alt{};
    alt.ss_sp = g_main_alt_stack;
    alt.ss_size = sizeof g_main_alt_stack;
    ::sigaltstack(&alt, nullptr);
  }
  for (int sig : kFatalSignals) {
    struct sigaction action{};
    action.sa_sigaction = &on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, &g_previous[sig]);
  }
}

// A thread that overflows its stack can only run the handler on a stack of its own.
void* prepare_thread() noexcept {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) return nullptr;
  const size_t size = std::max<size_t>(SIGSTKSZ, 64 * 1024);
  void* stack = std::malloc(size);
  if (stack == nullptr) return nullptr;
  stack_t alt{};
  alt.ss_sp = stack;
  alt.ss_size = size;
  if (::sigaltstack(&alt, nullptr) == 0) return stack;
  std::free(stack);
  return nullptr;
}

void release_thread(void* prepared) noexcept {
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  ::sigaltstack(&off, nullptr);
  std::free(prepared);
}

bool image_range(const void* image, uint64_t& lo, uint64_t& hi) noexcept {
  AddressRange range{reinterpret_cast<uintptr_t>(image)};
  if (::dl_iterate_phdr(&find_range, &range) == 0) return false;
  lo = range.lo;
  hi = range.hi;
  return true;
}

}  // namespace veldra::platform::crash::detail
