#pragma once
// Where the program is: a small memory-mapped file under the data root that says, for every
// thread, which extension's code it is running and in which step. It is written before the
// host runs extension code and restored after, with plain stores into the mapping (no
// allocation, no system call), so that when the process dies the file names the culprit.
// A fatal signal marks the record as crashed (async-signal-safe work only) and re-raises.
// A clean exit clears the record; a record still set at the next start means the last run
// died, and read_left_behind() tells where.
//
// One record per program (`veldra`, `veldra-cli`), held under an exclusive lock: a second
// copy of the same program running at once records nothing (it cannot tell its crash from
// the first one's).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include "platform/result.h"

namespace veldra::platform::crash {

// The steps of extension code the host runs. Values are stored in the file: append only.
enum class Step : uint8_t {
  none = 0,
  load = 1,             // loading the library (its constructors run)
  boot = 2,             // quarn_ext_boot
  halt = 3,             // quarn_ext_halt
  invoke = 4,           // quarn_cap_invoke and the free of its reply
  bus_callback = 5,     // a bus subscription's callback
  command_handler = 6,  // a command handler registered by the library
  main_thread = 7,      // a function the library posted to the main thread
  page_configure = 8,   // the page's configure hook of the extension's module
  page_boot = 9,        // the page's boot hook
  page_run = 10,        // the page's run hook
  own_thread = 11,      // code of the library on a thread of its own (seen only at a crash)
};
inline constexpr uint8_t kLastStep = 11;

// Short key used in logs and storages/crashes.json: "invoke", "bus_callback", ...
std::string_view step_key(Step step);
// As the notice words it: "Veldra stopped unexpectedly while <eid> was <phrase>."
std::string_view step_phrase(Step step);
// The step for a key, none when unknown.
Step step_from_key(std::string_view key);

// The record file of `program` under `data_root`.
std::filesystem::path record_path(const std::filesystem::path& data_root,
                                  std::string_view program);

// What a previous run left behind.
struct LeftBehind {
  bool crashed = false;  // a fatal signal was caught
  int signal = 0;
  // The extension whose code was running (empty: the crash was outside extension code).
  std::string eid;
  std::string version;
  Step step = Step::none;
};

// Reads the record a previous run of `program` left behind without touching it. Nothing when
// there is none or it was cleared by a clean exit; an error when the file is unreadable or
// not a record.
Result<std::optional<LeftBehind>> read_left_behind(
    const std::filesystem::path& data_root, std::string_view program);

// Opens (creating) the record of `program`, marks it as running, and installs the fatal
// signal handler. The caller reads what the previous run left behind first. An error (and
// nothing recorded for the rest of the run) when the file cannot be opened or mapped, or
// another copy of the program holds it.
Result<> open(const std::filesystem::path& data_root,
                                      std::string_view program);
// Clears the record (a clean exit) and unmaps it. Nothing when not open.
void close_clean();
// True while a record is open.
bool recording() noexcept;

// The record's number for an extension, registered once when its library is about to load
// (outside any hot path: may allocate); 0 when the table is full, no record is open, or the
// eid (255 bytes at most) or version (47) does not fit: its code is then not recorded.
uint16_t register_extension(std::string_view eid, std::string_view version);
// Tells the record which loaded image belongs to extension `ext`, with its address range
// (used to attribute a crash on a thread the library runs itself).
void bind_image(uint16_t ext, const void* image);
// The extension number of a loaded image, 0 when unknown. Lock-free, no allocation.
uint16_t extension_of_image(const void* image) noexcept;
// The eid registered under `ext` (empty when unknown).
std::string eid_of(uint16_t ext);

// Marks this thread as running extension `ext`'s code in `step` for the scope's lifetime;
// nests and restores the outer mark. ext 0 records nothing. No allocation after the first
// use on a thread.
class Scope {
 public:
  Scope(uint16_t ext, Step step) noexcept;
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  int slot_;
  uint32_t previous_;
};

// The page's hooks run in another process: the page reports when one starts and ends, and
// the record keeps it in a slot of its own. ext 0 / Step::none clears it.
void set_page_mark(uint16_t ext, Step step) noexcept;

// The hang watch: a thread that looks at the record once a second and calls `report` once
// for every mark of a host thread that has not changed for `after` (eid, step key); the
// page's slot is left to the page, which times its hooks out itself. Started once; stopped
// by close_clean().
using HangReport = std::function<void(std::string_view eid, std::string_view step)>;
void start_hang_watch(std::chrono::milliseconds after, HangReport report);

// Test seam: raises no signal, marks the record as if `signal` had been caught now on this
// thread (what the handler writes).
void mark_crashed_for_test(int signal) noexcept;

}  // namespace veldra::platform::crash
