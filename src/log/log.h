#pragma once
// The process-wide log: one file per run under <data root>/logs, a copy of each line on
// standard error. Any thread may log.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace veldra::log {

enum class Level { trace = 0, debug = 1, info = 2, warn = 3, error = 4 };

// Trims Unicode white space, lower-cases ASCII; unknown or empty text means info.
Level parse_level(std::string_view text);
char level_code(Level level);

// Opens this run's file (UTC "YYYYMMDD-HHMMSS.log") in `dir`, prunes old files, sets the
// minimum level. Failures are swallowed: lines then go to standard error only.
void open(Level min_level, const std::filesystem::path& dir);
// Standard error only, never a file (veldra-cli): lines at or above `min_level` are printed.
void open_stderr_only(Level min_level);
// Nowhere at all: every line is dropped (veldra-cli's quiet verbs, which report on their own).
void open_silent();

// Never fails. Lines below the minimum level cost one atomic load.
void write(Level level, std::string_view target, std::string_view message);
bool enabled(Level level);

// Changes the minimum level; does nothing if the log was never opened.
void set_min_level(Level level);
// This run's log file, or none when the log was never opened (or is stderr-only).
std::optional<std::filesystem::path> current_path();

// Formats one entry as written to the file (timestamp of now). Control characters of the
// target and the message are escaped as in quoted messages ("\r", "\u{1b}", ...), invalid
// UTF-8 becomes U+FFFD, and every line feed of the message ends a physical line: each
// further line of the message follows as a continuation line that begins with a tab, so
// no text can forge an entry of its own.
std::string format_line(Level level, std::string_view target, std::string_view message);


// Resets to the never-opened state (tests only).
void reset_for_tests();

inline void trace(std::string_view m) {
  if (enabled(Level::trace)) write(Level::trace, "app", m);
}
inline void debug(std::string_view m) {
  if (enabled(Level::debug)) write(Level::debug, "app", m);
}
inline void info(std::string_view m) {
  write(Level::info, "app", m);
}
inline void warn(std::string_view m) {
  write(Level::warn, "app", m);
}
inline void error(std::string_view m) {
  write(Level::error, "app", m);
}

}  // namespace veldra::log
