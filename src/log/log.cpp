#include "log/log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/file.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/printable.h"
#include "platform/utf8.h"

namespace veldra::log {
namespace fs = std::filesystem;
namespace {

// How many log files survive pruning (this run's file included).
constexpr size_t kKeptLogFiles = 5;

struct State {
  bool opened = false;
  bool stderr_only = false;
  bool silent = false;  // open_silent(): no level change turns it back on
  platform::File file;
  fs::path path;
};

std::mutex g_mutex;
State g_state;
// The lowest level index that is written. Before the log is opened every line goes to
// standard error, so it starts at trace. Read without the lock so that a filtered call
// costs one load; the lock still re-checks it for a consistent decision.
std::atomic<int> g_threshold{0};

// Opens the run's file for appending, holding its shared lock so that pruning in another
// process, which deletes only files nobody holds, leaves it alone. A closed File when the
// file cannot be opened.
platform::File open_log_file(const fs::path& path) {
  auto file = platform::File::open(
      path, platform::OpenFlags::append | platform::OpenFlags::create);
  if (!file) return {};
  // Without the lock (a file system without locks) the file is still written.
  (void)file->try_lock_shared();
  return std::move(*file);
}

void put2(char* out, int v) {
  out[0] = static_cast<char>('0' + v / 10 % 10);
  out[1] = static_cast<char>('0' + v % 10);
}

void put4(char* out, int v) {
  put2(out, v / 100 % 100);
  put2(out + 2, v % 100);
}

// "YYYY-MM-DD HH:MM:SS" for `seconds`, cached per thread since consecutive lines mostly
// fall within the same second.
const char* date_time_text(int64_t seconds) {
  thread_local int64_t cached_second = -1;
  thread_local char cached[20];
  if (seconds != cached_second) {
    const platform::UtcFields t = platform::utc_fields(seconds);
    put4(cached, t.year);
    cached[4] = '-';
    put2(cached + 5, t.month);
    cached[7] = '-';
    put2(cached + 8, t.day);
    cached[10] = ' ';
    put2(cached + 11, t.hour);
    cached[13] = ':';
    put2(cached + 14, t.minute);
    cached[16] = ':';
    put2(cached + 17, t.second);
    cached[19] = '\0';
    cached_second = seconds;
  }
  return cached;
}

std::string file_name_for(int64_t seconds) {
  const platform::UtcFields t = platform::utc_fields(seconds);
  char name[20];
  put4(name, t.year);
  put2(name + 4, t.month);
  put2(name + 6, t.day);
  name[8] = '-';
  put2(name + 9, t.hour);
  put2(name + 11, t.minute);
  put2(name + 13, t.second);
  return std::string(name, 15) + ".log";
}

// A name this logger gave a file: digits and hyphens, then ".log".
bool is_log_file_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".log";
  if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) return false;
  if (!platform::is_valid_utf8(name)) return false;
  std::string_view stem = name.substr(0, name.size() - kSuffix.size());
  return std::all_of(stem.begin(), stem.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
}

// Deletes a file unless some process holds it (a running instance's log).
void delete_unless_locked(const fs::path& path) { platform::remove_unless_in_use(path); }

void prune(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::string name = it->path().filename().string();
    if (is_log_file_name(name)) names.push_back(std::move(name));
  }
  if (names.size() <= kKeptLogFiles) return;
  std::sort(names.begin(), names.end());
  for (size_t i = 0; i + kKeptLogFiles < names.size(); ++i) delete_unless_locked(dir / names[i]);
}

void install_state(State next, Level min_level) {
  std::lock_guard lock(g_mutex);
  (void)g_state.file.close();
  g_state = std::move(next);
  g_threshold.store(static_cast<int>(min_level), std::memory_order_relaxed);
}

}  // namespace

Level parse_level(std::string_view text) {
  std::string_view t = platform::trim_white_space(text);
  std::string lower(t);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "trace") return Level::trace;
  if (lower == "debug") return Level::debug;
  if (lower == "info") return Level::info;
  if (lower == "warn" || lower == "warning") return Level::warn;
  if (lower == "error") return Level::error;
  return Level::info;
}

char level_code(Level level) {
  switch (level) {
    case Level::trace:
      return 'T';
    case Level::debug:
      return 'D';
    case Level::info:
      return 'I';
    case Level::warn:
      return 'W';
    case Level::error:
      return 'E';
  }
  return 'I';
}

void open(Level min_level, const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  State next;
  next.opened = true;
  next.path = dir / file_name_for(platform::unix_seconds());
  next.file = open_log_file(next.path);
  // Prune after our own file is open and locked, so it can never be among the deleted.
  prune(dir);
  install_state(std::move(next), min_level);
}

void open_stderr_only(Level min_level) {
  State next;
  next.opened = true;
  next.stderr_only = true;
  install_state(std::move(next), min_level);
}

void open_silent() {
  State next;
  next.opened = true;
  next.stderr_only = true;
  next.silent = true;
  install_state(std::move(next), Level::error);
  // Above every level, so enabled() is false for all of them.
  g_threshold.store(static_cast<int>(Level::error) + 1, std::memory_order_relaxed);
}

bool enabled(Level level) {
  return static_cast<int>(level) >= g_threshold.load(std::memory_order_relaxed);
}

std::string format_line(Level level, std::string_view target, std::string_view message) {
  const platform::WallTime now = platform::wall_clock_now();
  std::string line;
  line.reserve(32 + target.size() + message.size());
  line.append(date_time_text(now.seconds), 19);
  char ms[4] = {'.', static_cast<char>('0' + now.millis / 100),
                static_cast<char>('0' + now.millis / 10 % 10),
                static_cast<char>('0' + now.millis % 10)};
  line.append(ms, 4);
  line.append(" | ");
  line.push_back(level_code(level));
  line.append(" | ");
  // Outside text never starts a line of its own: the target is one escaped line, and each
  // further line of the message is a continuation line that begins with a tab.
  platform::append_escaped(line, target);
  line.append(" # ");
  for (size_t start = 0;;) {
    const size_t end = message.find('\n', start);
    platform::append_escaped(line, message.substr(start, end - start));
    if (end == std::string_view::npos) break;
    line.append("\n\t");
    start = end + 1;
  }
  line.push_back('\n');
  return line;
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  const std::string line = format_line(level, target, message);
  std::lock_guard lock(g_mutex);
  if (!g_state.opened) {
    platform::write_standard_error(line);
    return;
  }
  if (static_cast<int>(level) < g_threshold.load(std::memory_order_relaxed)) return;
  platform::write_standard_error(line);
  if (g_state.stderr_only) return;
  if (!g_state.file.is_open()) {
    g_state.file = open_log_file(g_state.path);
    if (!g_state.file.is_open()) return;
  }
  (void)g_state.file.write_all(line);
}

void set_min_level(Level level) {
  std::lock_guard lock(g_mutex);
  if (!g_state.opened || g_state.silent) return;
  g_threshold.store(static_cast<int>(level), std::memory_order_relaxed);
}

std::optional<fs::path> current_path() {
  std::lock_guard lock(g_mutex);
  if (!g_state.opened || g_state.stderr_only) return std::nullopt;
  return g_state.path;
}

void reset_for_tests() {
  std::lock_guard lock(g_mutex);
  (void)g_state.file.close();
  g_state = State{};
  g_threshold.store(0, std::memory_order_relaxed);
}

}  // namespace veldra::log
