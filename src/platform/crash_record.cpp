// The crash record's work that is the same on both systems: the thread slots, the
// extension table, the marks, reading a record back and the hang watch. The mapping, the
// lock and the fatal-error handler live in crash_record_<system>.cpp.
#include "platform/crash_record.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/crash_record_state.h"
#include "platform/file.h"
#include "platform/files.h"
#include "platform/layout.h"
#include "platform/paths.h"
#include "platform/printable.h"
#include "platform/result.h"

namespace veldra::platform::crash {
namespace detail {

std::atomic<Record*> g_record{nullptr};

}  // namespace detail

namespace {

namespace fs = std::filesystem;
using namespace detail;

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
// the fatal-error handler may read it.
thread_local int t_slot = -1;

// Gives the slot back when the thread ends, with what the system readied the thread with.
struct SlotOwner {
  void* prepared = nullptr;
  ~SlotOwner() {
    if (t_slot >= 0) {
      if (Record* r = g_record.load(std::memory_order_acquire)) put(r->threads[t_slot].mark, 0u);
      g_taken[t_slot].store(false, std::memory_order_release);
      t_slot = -1;
    }
    if (prepared != nullptr) release_thread(prepared);
  }
};
thread_local SlotOwner t_owner;

int take_slot() {
  for (size_t i = 1; i < kThreads; ++i) {
    bool expected = false;
    if (g_taken[i].compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
      t_slot = static_cast<int>(i);
      if (t_owner.prepared == nullptr) t_owner.prepared = prepare_thread();
      return t_slot;
    }
  }
  t_slot = -2;
  return t_slot;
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

std::string open_error(const fs::path& path, const std::string& why) {
  return "failed to open " + display(path) + ": " + why;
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

void detail::mark_crashed(int32_t signal, uintptr_t pc) noexcept {
  Record* r = g_record.load(std::memory_order_relaxed);
  if (r == nullptr) return;
  uint32_t mark = 0;
  const int slot = t_slot;
  if (slot > 0) mark = get(r->threads[slot].mark);
  if (mark == 0) {
    // Not under the host's guard: code of a library on a thread it started itself?
    const uint32_t n = get(r->ext_count);
    for (uint32_t i = 1; pc != 0 && i <= n && i <= kExtensions; ++i) {
      if (pc >= get(r->exts[i].lo) && pc < get(r->exts[i].hi)) {
        mark = pack(static_cast<uint16_t>(i), Step::own_thread);
        break;
      }
    }
  }
  put(r->crashed_mark, mark);
  put(r->signal, signal);
  put(r->state, static_cast<uint32_t>(kCrashed));
}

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
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (status.type() == fs::file_type::not_found) return std::nullopt;
  // A link is never followed: the record is this program's own file.
  if (ec || status.type() != fs::file_type::regular)
    return std::unexpected(display(path) + " is not a record of this program");
  auto file = File::open(path, OpenFlags::read | OpenFlags::no_follow);
  if (!file) return std::unexpected(open_error(path, file.error()));
  auto record = std::make_unique<Record>();
  auto size = file->size();
  const bool whole = size && *size >= sizeof(Record) &&
                     file->read_at(record.get(), sizeof(Record), 0).has_value();
  if (!whole || std::memcmp(record->magic, kMagic, sizeof kMagic) != 0)
    return std::unexpected(display(path) + " is not a record of this program");
  if (record->state == kClean) return std::nullopt;

  LeftBehind left;
  left.crashed = record->state == kCrashed;
  left.signal = left.crashed ? record->signal : 0;
  uint32_t mark = 0;
  if (left.crashed) {
    mark = record->crashed_mark;
  } else {
    // Ended without an error it could catch (killed, or the power went): the threads that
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
  auto mapped = map_record(path, lock_path);
  if (!mapped) return std::unexpected(mapped.error());
  Record* record = *mapped;
  // A file a previous run of this process mapped too still holds that run's marks.
  std::memset(static_cast<void*>(record), 0, sizeof(Record));
  std::memcpy(record->magic, kMagic, sizeof kMagic);
  record->pid = process_id();
  record->state = kRunning;
  g_eids.assign(1, "");
  g_image_count.store(0);
  g_record.store(record, std::memory_order_release);
  install_fatal_handler();
  return {};
}

void close_clean() {
  stop_watch();
  std::lock_guard lock(g_mutex);
  Record* record = g_record.exchange(nullptr, std::memory_order_acq_rel);
  if (record == nullptr) return;
  put(record->state, static_cast<uint32_t>(kClean));
  release_record(record);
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
  uint64_t lo = 0, hi = 0;
  if (image_range(image, lo, hi)) {
    put(record->exts[ext].lo, lo);
    put(record->exts[ext].hi, hi);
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
  mark_crashed(static_cast<int32_t>(signal), 0);
}

}  // namespace veldra::platform::crash
