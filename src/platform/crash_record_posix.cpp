#include "platform/crash_record.h"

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
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/layout.h"
#include "platform/paths.h"
#include "platform/printable.h"
#include "platform/result.h"

namespace veldra::platform::crash {
namespace {

namespace fs = std::filesystem;

constexpr char kMagic[8] = {'V', 'L', 'D', 'R', 'E', 'C', '1', '\0'};
constexpr size_t kThreads = 128;  // slot 0 is the page's
constexpr size_t kExtensions = 255;
constexpr size_t kEidBytes = 256;
constexpr size_t kVersionBytes = 48;

std::string fmt_error(const fs::path& path, int err) {
  return "failed to open " + display(path) + ": " + system_error_text(err);
}

enum State : uint32_t { kClean = 0, kRunning = 1, kCrashed = 2 };

// A mark packs the extension number and the step: ext << 8 | step; 0 is "not in extension
// code".
constexpr uint32_t pack(uint16_t ext, Step step) {
  return static_cast<uint32_t>(ext) << 8 | static_cast<uint8_t>(step);
}

struct ThreadSlot {
  uint32_t mark;
  uint32_t seq;  // changes on every enter and leave: the hang watch sees progress
};

struct ExtEntry {
  char eid[kEidBytes];
  char version[kVersionBytes];
  uint64_t lo, hi;  // the library's address range once loaded
};

// The file's layout. Only this process writes it while it runs; fields are accessed through
// atomic_ref so that the signal handler and the hang watch read whole values.
struct Record {
  char magic[8];
  uint32_t state;
  int32_t signal;
  uint32_t crashed_mark;
  uint32_t ext_count;
  uint32_t pid;
  uint32_t reserved;
  ThreadSlot threads[kThreads];
  ExtEntry exts[kExtensions + 1];  // [0] unused
};
constexpr size_t kFileBytes = (sizeof(Record) + 4095) / 4096 * 4096;

template <class T>
void put(T& field, T value) noexcept {
  std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}
template <class T>
T get(T& field) noexcept {
  return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}

std::atomic<Record*> g_record{nullptr};
int g_fd = -1;
std::mutex g_mutex;  // registration, open and close
std::vector<std::string> g_eids{""};  // by extension number

struct ImageEntry {
  std::atomic<const void*> image{nullptr};
  std::atomic<uint16_t> ext{0};
};
std::array<ImageEntry, kExtensions> g_images;
std::atomic<size_t> g_image_count{0};

// Which thread slots are taken (slot 0 never: the page's).
std::array<std::atomic<bool>, kThreads> g_taken{};

// This thread's slot: -1 not yet taken, -2 none left. Plain and trivially constructed, so
// the signal handler may read it.
thread_local int t_slot = -1;

// Gives the slot back when the thread ends, with the alternate signal stack taken for it.
struct SlotOwner {
  void* alt_stack = nullptr;
  ~SlotOwner() {
    if (t_slot >= 0) {
      if (Record* r = g_record.load(std::memory_order_acquire)) put(r->threads[t_slot].mark, 0u);
      g_taken[t_slot].store(false, std::memory_order_release);
      t_slot = -1;
    }
    if (alt_stack != nullptr) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      ::sigaltstack(&off, nullptr);
      std::free(alt_stack);
    }
  }
};
thread_local SlotOwner t_owner;

// A thread that overflows its stack can only run the handler on a stack of its own.
void ensure_alt_stack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) return;
  const size_t size = std::max<size_t>(SIGSTKSZ, 64 * 1024);
  void* stack = std::malloc(size);
  if (stack == nullptr) return;
  stack_t alt{};
  alt.ss_sp = stack;
  alt.ss_size = size;
  if (::sigaltstack(&alt, nullptr) == 0)
    t_owner.alt_stack = stack;
  else
    std::free(stack);
}

int take_slot() {
  for (size_t i = 1; i < kThreads; ++i) {
    bool expected = false;
    if (g_taken[i].compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
      t_slot = static_cast<int>(i);
      ensure_alt_stack();
      return t_slot;
    }
  }
  t_slot = -2;
  return t_slot;
}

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

// Async-signal-safe: reads this thread's slot and the record, writes three fields, puts the
// previous disposition back and lets the signal take its course.
void on_fatal_signal(int sig, siginfo_t* info, void* context) {
  if (Record* r = g_record.load(std::memory_order_relaxed)) {
    uint32_t mark = 0;
    const int slot = t_slot;
    if (slot > 0) mark = get(r->threads[slot].mark);
    if (mark == 0) {
      // Not under the host's guard: code of a library on a thread it started itself?
      const uintptr_t pc = fault_pc(context);
      const uint32_t n = get(r->ext_count);
      for (uint32_t i = 1; pc != 0 && i <= n && i <= kExtensions; ++i) {
        if (pc >= get(r->exts[i].lo) && pc < get(r->exts[i].hi)) {
          mark = pack(static_cast<uint16_t>(i), Step::own_thread);
          break;
        }
      }
    }
    put(r->crashed_mark, mark);
    put(r->signal, static_cast<int32_t>(sig));
    put(r->state, static_cast<uint32_t>(kCrashed));
  }
  ::sigaction(sig, &g_previous[sig], nullptr);
  // A fault raised by the processor happens again on return, now under the previous
  // disposition; a signal sent by software (abort, kill) is sent again.
  if (info == nullptr || info->si_code <= 0) ::raise(sig);
}

char g_main_alt_stack[64 * 1024];

void install_handler() {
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

void copy_text(char* to, size_t size, std::string_view text) {
  std::memset(to, 0, size);
  std::memcpy(to, text.data(), std::min(text.size(), size - 1));
}

// Text from the file as the program may show it: cut at the NUL, control characters and
// invalid UTF-8 made harmless.
std::string read_text(const char* from, size_t size) {
  return printable(to_valid_utf8(std::string_view(from, strnlen(from, size))));
}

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

// The hang watch.
std::mutex g_watch_mutex;
std::condition_variable g_watch_wake;
bool g_watch_stop = false;
std::thread g_watch;

void stop_watch() {
  {
    std::lock_guard lock(g_watch_mutex);
    g_watch_stop = true;
  }
  g_watch_wake.notify_all();
  if (g_watch.joinable() && g_watch.get_id() != std::this_thread::get_id()) g_watch.join();
}

}  // namespace

std::string_view step_key(Step step) {
  switch (step) {
    case Step::none: return "none";
    case Step::load: return "load";
    case Step::boot: return "boot";
    case Step::halt: return "halt";
    case Step::invoke: return "invoke";
    case Step::bus_callback: return "bus_callback";
    case Step::command_handler: return "command_handler";
    case Step::main_thread: return "main_thread";
    case Step::page_configure: return "page_configure";
    case Step::page_boot: return "page_boot";
    case Step::page_run: return "page_run";
    case Step::own_thread: return "own_thread";
  }
  return "none";
}

std::string_view step_phrase(Step step) {
  switch (step) {
    case Step::none: return "running";
    case Step::load: return "loading its native library";
    case Step::boot: return "booting its native library";
    case Step::halt: return "halting its native library";
    case Step::invoke: return "handling a capability call";
    case Step::bus_callback: return "handling a bus message";
    case Step::command_handler: return "handling a command";
    case Step::main_thread: return "running on the main thread";
    case Step::page_configure: return "configuring its page module";
    case Step::page_boot: return "booting its page module";
    case Step::page_run: return "running its page module";
    case Step::own_thread: return "running a thread of its own";
  }
  return "running";
}

Step step_from_key(std::string_view key) {
  for (uint8_t i = 1; i <= kLastStep; ++i)
    if (step_key(static_cast<Step>(i)) == key) return static_cast<Step>(i);
  return Step::none;
}

fs::path record_path(const fs::path& data_root, std::string_view program) {
  return crash_dir(data_root) / (std::string(program) + ".record");
}

Result<std::optional<LeftBehind>> read_left_behind(const fs::path& data_root,
                                                                       std::string_view program) {
  const fs::path path = record_path(data_root, program);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(fmt_error(path, errno));
  }
  auto record = std::make_unique<Record>();
  size_t got = 0;
  while (got < sizeof(Record)) {
    const ssize_t n = ::read(fd, reinterpret_cast<char*>(record.get()) + got, sizeof(Record) - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got < sizeof(Record) || std::memcmp(record->magic, kMagic, sizeof kMagic) != 0)
    return std::unexpected(display(path) + " is not a record of this program");
  if (record->state == kClean) return std::nullopt;

  LeftBehind left;
  left.crashed = record->state == kCrashed;
  left.signal = left.crashed ? record->signal : 0;
  uint32_t mark = 0;
  if (left.crashed) {
    mark = record->crashed_mark;
  } else {
    // Ended without a signal it could catch (killed, or the power went): the threads that
    // were in extension code, the host's own before the page's.
    for (size_t i = 1; i < kThreads && mark == 0; ++i) mark = record->threads[i].mark;
    if (mark == 0) mark = record->threads[0].mark;
  }
  const uint32_t ext = mark >> 8;
  const auto step = static_cast<uint8_t>(mark & 0xff);
  if (ext != 0 && ext <= kExtensions && ext <= record->ext_count && step <= kLastStep) {
    left.eid = read_text(record->exts[ext].eid, kEidBytes);
    left.version = read_text(record->exts[ext].version, kVersionBytes);
    left.step = static_cast<Step>(step);
  }
  return left;
}

Result<> open(const fs::path& data_root, std::string_view program) {
  std::lock_guard lock(g_mutex);
  if (g_record.load() != nullptr) return {};
  const fs::path path = record_path(data_root, program);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // The lock lives on a file of its own: a mapping keeps the record's file open, and with it
  // any lock taken on it, after the record is closed.
  fs::path lock_path = path;
  lock_path += ".lock";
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
  auto* record = static_cast<Record*>(map);
  std::memcpy(record->magic, kMagic, sizeof kMagic);
  record->pid = static_cast<uint32_t>(::getpid());
  record->state = kRunning;
  g_eids.assign(1, "");
  g_image_count.store(0);
  g_fd = lock_fd;  // kept open: it holds the lock
  g_record.store(record, std::memory_order_release);
  install_handler();
  return {};
}

void close_clean() {
  stop_watch();
  std::lock_guard lock(g_mutex);
  Record* record = g_record.exchange(nullptr, std::memory_order_acq_rel);
  if (record == nullptr) return;
  put(record->state, static_cast<uint32_t>(kClean));
  ::msync(record, kFileBytes, MS_SYNC);
  // The mapping stays: a thread still leaving extension code may write its mark back.
  ::close(g_fd);
  g_fd = -1;
}

bool recording() noexcept {
  return g_record.load(std::memory_order_acquire) != nullptr;
}

uint16_t register_extension(std::string_view eid, std::string_view version) {
  std::lock_guard lock(g_mutex);
  Record* record = g_record.load();
  if (record == nullptr) return 0;
  for (size_t i = 1; i < g_eids.size(); ++i)
    if (g_eids[i] == eid) return static_cast<uint16_t>(i);
  // Cut short, the name would blame (and disable) another extension.
  if (g_eids.size() > kExtensions || eid.empty() || eid.size() >= kEidBytes ||
      version.size() >= kVersionBytes)
    return 0;
  const auto ext = static_cast<uint16_t>(g_eids.size());
  g_eids.emplace_back(eid);
  copy_text(record->exts[ext].eid, kEidBytes, eid);
  copy_text(record->exts[ext].version, kVersionBytes, version);
  put(record->ext_count, static_cast<uint32_t>(ext));
  return ext;
}

void bind_image(uint16_t ext, const void* image) {
  if (ext == 0 || image == nullptr) return;
  std::lock_guard lock(g_mutex);
  Record* record = g_record.load();
  if (record == nullptr) return;
  AddressRange range{reinterpret_cast<uintptr_t>(image)};
  if (::dl_iterate_phdr(&find_range, &range) != 0) {
    put(record->exts[ext].lo, static_cast<uint64_t>(range.lo));
    put(record->exts[ext].hi, static_cast<uint64_t>(range.hi));
  }
  const size_t n = g_image_count.load();
  for (size_t i = 0; i < n; ++i)
    if (g_images[i].image.load() == image) return;
  if (n == g_images.size()) return;
  g_images[n].ext.store(ext);
  g_images[n].image.store(image);
  g_image_count.store(n + 1, std::memory_order_release);
}

uint16_t extension_of_image(const void* image) noexcept {
  if (image == nullptr) return 0;
  const size_t n = g_image_count.load(std::memory_order_acquire);
  for (size_t i = 0; i < n; ++i)
    if (g_images[i].image.load(std::memory_order_relaxed) == image)
      return g_images[i].ext.load(std::memory_order_relaxed);
  return 0;
}

std::string eid_of(uint16_t ext) {
  std::lock_guard lock(g_mutex);
  return ext < g_eids.size() ? g_eids[ext] : std::string();
}

Scope::Scope(uint16_t ext, Step step) noexcept : slot_(-1), previous_(0) {
  if (ext == 0) return;
  Record* record = g_record.load(std::memory_order_acquire);
  if (record == nullptr) return;
  int slot = t_slot;
  if (slot == -1) slot = take_slot();
  if (slot < 0) return;
  slot_ = slot;
  ThreadSlot& s = record->threads[slot];
  previous_ = get(s.mark);
  put(s.mark, pack(ext, step));
  put(s.seq, get(s.seq) + 1);
}

Scope::~Scope() {
  if (slot_ < 0) return;
  // A record closed meanwhile keeps its mapping: writing there is harmless.
  Record* record = g_record.load(std::memory_order_acquire);
  if (record == nullptr) return;
  ThreadSlot& s = record->threads[slot_];
  put(s.mark, previous_);
  put(s.seq, get(s.seq) + 1);
}

void set_page_mark(uint16_t ext, Step step) noexcept {
  Record* record = g_record.load(std::memory_order_acquire);
  if (record == nullptr) return;
  ThreadSlot& s = record->threads[0];
  put(s.mark, ext == 0 || step == Step::none ? 0u : pack(ext, step));
  put(s.seq, get(s.seq) + 1);
}

void start_hang_watch(std::chrono::milliseconds after, HangReport report) {
  std::lock_guard lock(g_mutex);
  if (g_watch.joinable() || g_record.load() == nullptr) return;
  {
    std::lock_guard watch_lock(g_watch_mutex);
    g_watch_stop = false;
  }
  const auto tick = std::min<std::chrono::milliseconds>(std::chrono::seconds(1), after / 4 + std::chrono::milliseconds(1));
  g_watch = std::thread([after, tick, report = std::move(report)] {
    struct Seen {
      uint32_t mark = 0, seq = 0;
      std::chrono::steady_clock::time_point since;
      bool reported = false;
    };
    std::vector<Seen> seen(kThreads);
    std::unique_lock lock(g_watch_mutex);
    while (!g_watch_wake.wait_for(lock, tick, [] { return g_watch_stop; })) {
      Record* record = g_record.load(std::memory_order_acquire);
      if (record == nullptr) continue;
      const auto now = std::chrono::steady_clock::now();
      // Slot 0 is the page's: the page times its hooks out itself.
      for (size_t i = 1; i < kThreads; ++i) {
        const uint32_t mark = get(record->threads[i].mark);
        const uint32_t seq = get(record->threads[i].seq);
        Seen& s = seen[i];
        if (mark != s.mark || seq != s.seq) {
          s = {mark, seq, now, false};
          continue;
        }
        if (mark == 0 || s.reported || now - s.since < after) continue;
        s.reported = true;
        const std::string eid = eid_of(static_cast<uint16_t>(mark >> 8));
        lock.unlock();
        report(eid, step_key(static_cast<Step>(mark & 0xff)));
        lock.lock();
      }
    }
  });
}

void mark_crashed_for_test(int signal) noexcept {
  Record* r = g_record.load();
  if (r == nullptr) return;
  const int slot = t_slot;
  put(r->crashed_mark, slot > 0 ? get(r->threads[slot].mark) : 0u);
  put(r->signal, static_cast<int32_t>(signal));
  put(r->state, static_cast<uint32_t>(kCrashed));
}

}  // namespace veldra::platform::crash
