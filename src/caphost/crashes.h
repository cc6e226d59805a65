#pragma once
// Crash attribution: what a run that died left in its crash record, counted in
// `storages/crashes.json`, and the automatic disable of an extension that brought the
// program down twice in a row.
//
// The file: {"crashes": [{eid, step, time, version, signal}], "streak": {eid, version,
// count}, "automatic": [{eid, version}]}. `eid` is "" for a crash outside extension code.
// The streak counts consecutive runs that died in the same extension and version; a run
// that ends cleanly, or one blamed on anybody else, starts it again.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "platform/crash_record.h"
#include "platform/result.h"

namespace veldra::crashes {

// Consecutive crashes of one extension and version that disable it before its code runs.
inline constexpr uint32_t kDisableAfter = 2;
// ... and that offer safe mode at the next start.
inline constexpr uint32_t kOfferSafeModeAfter = 3;
// The most crashes the file keeps (the oldest go first).
inline constexpr size_t kKeep = 200;

std::filesystem::path crashes_path(const std::filesystem::path& data_root);

struct Crash {
  std::string eid;  // empty: outside extension code
  std::string step;
  int64_t time = 0;  // unix seconds
  std::string version;
  int signal = 0;
};

// What the start found about the previous run.
struct Finding {
  Crash crash;
  std::string step_phrase;
  uint32_t streak = 0;            // consecutive crashes of this extension and version
  bool disabled = false;          // disabled automatically now
  bool offer_safe_mode = false;
  std::string notice;             // the window's text
};

// Reads the record `program` left behind under `data_root`; when the last run died, logs
// an error naming the extension and step (or nobody), counts the crash, disables the
// extension after kDisableAfter consecutive crashes. Then opens this run's record. A clean
// previous run answers nothing and ends any streak.
std::optional<Finding> attribute_previous_run(const std::filesystem::path& data_root,
                                              std::string_view program);

// The recorded crashes, oldest first; an unreadable file answers its error.
Result<std::vector<Crash>> read_crashes(const std::filesystem::path& data_root);
// The whole file as JSON ({} when absent).
json::Json read_file_json(const std::filesystem::path& data_root);

// True when `eid` was disabled automatically (and not enabled since).
bool automatically_disabled(const std::filesystem::path& data_root, std::string_view eid);
// Forgets the automatic disable of `eid` and its streak. Answers whether there was one.
Result<bool> clear_automatic_disable(const std::filesystem::path& data_root,
                                                         std::string_view eid);

// Safe mode: no native library loaded, no page module imported (set once at start-up).
void set_safe_mode(bool on);
bool safe_mode();

// The finding of this run's start, kept for the window (set once at start-up).
void set_start_finding(std::optional<Finding> finding);
const std::optional<Finding>& start_finding();

}  // namespace veldra::crashes
