#pragma once
// The crash record's file layout and the state its files share: crash_record.cpp holds
// everything both systems do alike, crash_record_posix.cpp and crash_record_win32.cpp the
// mapping, the lock and the fatal-error handler. Included by those three files only.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "platform/crash_record.h"
#include "platform/result.h"

namespace veldra::platform::crash::detail {

inline constexpr char kMagic[8] = {'V', 'L', 'D', 'R', 'E', 'C', '1', '\0'};
inline constexpr size_t kThreads = 128;  // slot 0 is the page's
inline constexpr size_t kExtensions = 255;
inline constexpr size_t kEidBytes = 256;
inline constexpr size_t kVersionBytes = 48;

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

// The file's layout, the same on both systems. Only this process writes it while it runs;
// fields are accessed through atomic_ref so that the fatal-error handler and the hang watch
// read whole values.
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
inline constexpr size_t kFileBytes = (sizeof(Record) + 4095) / 4096 * 4096;

template <class T>
void put(T& field, T value) noexcept {
  std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}
template <class T>
T get(T& field) noexcept {
  return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}

// The open record, null when none.
extern std::atomic<Record*> g_record;

// Marks the open record as crashed with `signal`, blaming this thread's mark, or when it
// has none the extension whose image holds `pc` (0: unknown). No allocation, no lock, no
// system call: called from the fatal-error handlers.
void mark_crashed(int32_t signal, uintptr_t pc) noexcept;

// --- per system ---

// Creates or opens the record file at `path` (never following a link), takes the exclusive
// lock on `lock_path`, sizes the file to kFileBytes and maps it shared and writable. The
// lock stays held until release_record(). The mapping is answered zeroed or not; the
// caller clears it.
Result<Record*> map_record(const std::filesystem::path& path,
                           const std::filesystem::path& lock_path);
// Writes the mapping back to the file and releases the lock. The mapping stays: a thread
// still leaving extension code may write its mark back.
void release_record(Record* record);
// This process's id, for the file.
uint32_t process_id() noexcept;
// Installs the fatal-error handler once per process.
void install_fatal_handler();
// Readies the calling thread for the handler when it takes a slot (an alternate signal
// stack on Linux, stack left for the handler after an overflow on Windows); what it answers
// goes to release_thread() when the thread ends.
void* prepare_thread() noexcept;
void release_thread(void* prepared) noexcept;
// The address range of the loaded image whose load address is `image`; false when unknown.
bool image_range(const void* image, uint64_t& lo, uint64_t& hi) noexcept;

}  // namespace veldra::platform::crash::detail
