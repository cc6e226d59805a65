/*
 * Turns the crash record left by the previous run into a finding for the user, an entry in a JSON
 * history and a count of crashes in a row that can disable an extension. attribute_previous_run
 * does this at start-up and then opens the record for the current run. The remaining functions
 * read that history, or clear an extension's automatic disable and its streak. Each access to the
 * file holds g_file_mutex, from load to save where something changes. The safe-mode flag and the
 * start finding live only in memory.
 */
#include "caphost/crashes.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <atomic>
#include <mutex>

#include "config/config.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/layout.h"
#include "platform/paths.h"
#include "platform/printable.h"
#include "platform/result.h"

namespace veldra::crashes {
namespace {

namespace fs = std::filesystem;
using json::Json;

// One writer at a time within the process; the file is small and replaced whole.
std::mutex g_file_mutex;

// The caller holds g_file_mutex. The result is an object in every case: a missing file gives an
// empty one without an error, while an unreadable or malformed file gives an empty one and sets
// `error` if the caller passed it.
Json load(const fs::path& data_root, std::string* error = nullptr) {
  const fs::path file = crashes_path(data_root);
  std::error_code ec;
  if (!fs::exists(file, ec)) return Json::object();
  auto text = platform::read_file(file);
  if (!text) {
    if (error) *error = fmt::format("failed to read `{}`: {}", platform::display(file), text.error());
    return Json::object();
  }
  Json all = Json::parse(*text, nullptr, false);
  if (all.is_discarded() || !all.is_object()) {
    if (error) *error = fmt::format("`{}` is not a JSON object", platform::display(file));
    return Json::object();
  }
  return all;
}

Result<> save(const fs::path& data_root, const Json& all) {
  const fs::path file = crashes_path(data_root);
  std::error_code ec;
  // The error code is dropped on purpose of the next step: if the directory could not be made, the
  // write fails and reports it.
  fs::create_directories(file.parent_path(), ec);
  auto written = platform::write_file_atomic(file, json::pretty(all));
  if (!written)
    return std::unexpected(
        fmt::format("failed to write `{}`: {}", platform::display(file), written.error()));
  return {};
}

std::string text_of(const Json& object, const char* key) {
  // A missing key and a value of another type both read as empty text, so odd entries in the file
  // do not throw.
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The version counts too, so the first crash after an update starts a new streak.
bool same(const Json& entry, std::string_view eid, std::string_view version) {
  return entry.is_object() && text_of(entry, "eid") == eid && text_of(entry, "version") == version;
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
#ifdef SIGBUS
    case SIGBUS: return "SIGBUS";
#endif
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return nullptr;
  }
}

std::string how(const platform::crash::LeftBehind& left) {
  if (!left.crashed) return "ended without a clean exit (killed, or the machine stopped)";
  // signal_name gives null for a signal it does not list, and the number is printed instead.
  if (const char* name = signal_name(left.signal)) return fmt::format("crashed ({})", name);
#ifdef _WIN32
  // The record keeps the code of an exception that stands for no signal.
  return fmt::format("crashed (exception 0x{:08X})", static_cast<uint32_t>(left.signal));
#else
  return fmt::format("crashed (signal {})", left.signal);
#endif
}

// Removes `eid` from the configuration's enabled list; every other key of the file stays
// as it is.
Result<bool> disable(const fs::path& data_root, const std::string& eid) {
  auto config = config::load_shell_config(data_root);
  if (!config) return std::unexpected(config.error());
  auto list = config->extensions;
  list.erase(std::remove(list.begin(), list.end(), eid), list.end());
  // An unchanged length means `eid` was not in the list; the configuration is then not rewritten.
  if (list.size() == config->extensions.size()) return false;
  if (auto saved = config::write_config_value(data_root, "extensions", Json(list)); !saved)
    return std::unexpected(saved.error());
  return true;
}

// Has no lock, unlike the atomic flag below: it must be set before other threads read it.
std::optional<Finding> g_start_finding;
std::atomic<bool> g_safe_mode{false};

}  // namespace

fs::path crashes_path(const fs::path& data_root) {
  return platform::crashes_path(data_root);
}

json::Json read_file_json(const fs::path& data_root) {
  std::lock_guard lock(g_file_mutex);
  return load(data_root);
}

std::optional<Finding> attribute_previous_run(const fs::path& data_root, std::string_view program) {
  std::optional<Finding> finding;
  // Reads what the earlier run left before crash::open, at the end of this function, opens the
  // record for this one.
  auto left = platform::crash::read_left_behind(data_root, program);
  if (!left) log::warn(fmt::format("crash record: {}", left.error()));

  std::lock_guard lock(g_file_mutex);
  std::string problem;
  Json all = load(data_root, &problem);
  if (!problem.empty()) log::warn(fmt::format("crashes: {}; starting a new count", problem));

  if (left && *left) {
    const auto& l = **left;
    Finding f;
    f.crash.eid = l.eid;
    f.crash.step = std::string(platform::crash::step_key(l.step));
    f.crash.version = l.version;
    f.crash.signal = l.signal;
    f.crash.time = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    f.step_phrase = std::string(platform::crash::step_phrase(l.step));
    if (l.eid.empty()) {
      log::error(fmt::format("the last run of {} {} outside any extension's code", program, how(l)));
    } else {
      log::error(fmt::format("the last run of {} {} while {} {} was {} (step {})", program, how(l),
                             l.eid, l.version, f.step_phrase, f.crash.step));
    }

    // Indexing creates a missing key as null, so the test below handles a missing list and one of
    // the wrong type alike.
    Json& list = all["crashes"];
    if (!list.is_array()) list = Json::array();
    list.push_back(Json{{"eid", f.crash.eid},
                        {"step", f.crash.step},
                        {"time", f.crash.time},
                        {"version", f.crash.version},
                        {"signal", f.crash.signal}});
    // New crashes go to the end, so the oldest are at the front: with kKeep + 2 entries the first
    // two are dropped.
    if (list.size() > kKeep) list.erase(list.begin(), list.begin() + (list.size() - kKeep));

    Json& streak = all["streak"];
    uint32_t count = 1;
    // same() comes first because it also proves that `streak` is an object, without which value()
    // would throw. A stored count of 2 for this eid and version becomes 3; another eid or version
    // starts at 1. The cap of 1000 keeps the sum from overflowing.
    if (!l.eid.empty() && same(streak, l.eid, l.version) && streak.value("count", Json(0)).is_number_unsigned())
      count = std::min<uint32_t>(streak["count"].get<uint32_t>(), 1000) + 1;
    if (l.eid.empty()) {
      // A crash outside any extension's code belongs to nobody, so it also breaks the streak of
      // the extension that crashed before it.
      streak = nullptr;
      count = 0;
    } else {
      streak = Json{{"eid", l.eid}, {"version", l.version}, {"count", count}};
    }
    f.streak = count;

    const std::string who = l.eid;
    if (!who.empty() && count >= kDisableAfter) {
      auto done = disable(data_root, who);
      if (!done) {
        log::error(fmt::format("crashes: could not disable {}: {}", who, done.error()));
      } else {
        f.disabled = true;
        Json& automatic = all["automatic"];
        if (!automatic.is_array()) automatic = Json::array();
        // An eid is listed once however often it gets disabled; an existing entry keeps the
        // version it was stored with.
        const bool listed = std::any_of(automatic.begin(), automatic.end(), [&](const Json& e) {
          return e.is_object() && text_of(e, "eid") == who;
        });
        if (!listed) automatic.push_back(Json{{"eid", who}, {"version", l.version}});
        log::warn(fmt::format("crashes: {} {} crashed the program {} times in a row; it is disabled "
                              "(enable it again with `veldra-cli enable {}`)",
                              who, l.version, count, who));
      }
    }
    f.offer_safe_mode = count >= kOfferSafeModeAfter;
    if (who.empty()) {
      f.notice = "Veldra stopped unexpectedly outside any extension's code.";
    } else {
      f.notice = fmt::format("Veldra stopped unexpectedly while {} was {}.", who, f.step_phrase);
      if (f.disabled)
        f.notice += fmt::format(" It stopped the program {} times in a row and has been disabled.",
                                count);
    }
    finding = std::move(f);
  } else if (all.contains("streak") && !all["streak"].is_null()) {
    all["streak"] = nullptr;  // a clean run ends the streak
  } else {
    // Null serves as the mark for "do not save" tested below, so a clean start with no streak
    // leaves the file untouched.
    all = Json();  // nothing changes: nothing to write
  }
  if (!all.is_null()) {
    if (auto saved = save(data_root, all); !saved) log::error(fmt::format("crashes: {}", saved.error()));
  }

  // A failure here is only logged, and the finding about the earlier run is still returned.
  if (auto opened = platform::crash::open(data_root, program); !opened)
    log::warn(fmt::format("crash record: {}", opened.error()));
  return finding;
}

Result<std::vector<Crash>> read_crashes(const fs::path& data_root) {
  std::string problem;
  Json all;
  {
    std::lock_guard lock(g_file_mutex);
    all = load(data_root, &problem);
  }
  // Here a broken file is an error, so the caller can tell it from an empty history. A file
  // without a `crashes` array gives an empty list.
  if (!problem.empty()) return std::unexpected(problem);
  std::vector<Crash> out;
  auto it = all.find("crashes");
  if (it == all.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (!e.is_object()) continue;
    Crash c;
    c.eid = platform::printable(text_of(e, "eid"));
    c.step = platform::printable(text_of(e, "step"));
    c.version = platform::printable(text_of(e, "version"));
    // A time or signal that is missing or not an integer leaves the field's default, and the entry
    // is still returned.
    if (auto t = e.find("time"); t != e.end() && t->is_number_integer()) c.time = t->get<int64_t>();
    if (auto s = e.find("signal"); s != e.end() && s->is_number_integer()) c.signal = s->get<int>();
    out.push_back(std::move(c));
  }
  return out;
}

bool automatically_disabled(const fs::path& data_root, std::string_view eid) {
  // read_file_json drops load errors, so an unreadable file answers false.
  const Json all = read_file_json(data_root);
  auto it = all.find("automatic");
  if (it == all.end() || !it->is_array()) return false;
  return std::any_of(it->begin(), it->end(),
                     [&](const Json& e) { return e.is_object() && text_of(e, "eid") == eid; });
}

Result<bool> clear_automatic_disable(const fs::path& data_root,
                                                         std::string_view eid) {
  // Held until the save, so a change made by another thread in between is not lost. It calls load
  // and not read_file_json, which would lock the same non-recursive mutex again.
  std::lock_guard lock(g_file_mutex);
  std::string problem;
  Json all = load(data_root, &problem);
  if (!problem.empty()) return std::unexpected(problem);
  bool had = false;
  if (auto it = all.find("automatic"); it != all.end() && it->is_array()) {
    const auto before = it->size();
    Json kept = Json::array();
    for (auto& e : *it)
      if (!(e.is_object() && text_of(e, "eid") == eid)) kept.push_back(e);
    // The array is rebuilt without `eid`, and a shorter result shows that it was listed.
    had = kept.size() != before;
    *it = std::move(kept);
  }
  // The streak has to go as well: with a stored count already at kDisableAfter, the next crash of
  // the same version would disable the extension again at once.
  bool streak = false;
  if (auto it = all.find("streak"); it != all.end() && it->is_object() && text_of(*it, "eid") == eid) {
    *it = nullptr;
    streak = true;
  }
  if (!had && !streak) return false;
  if (auto saved = save(data_root, all); !saved) return std::unexpected(saved.error());
  // Tells only whether an automatic disable was removed: when just the streak was cleared, the
  // file is saved and the answer is still false.
  return had;
}

void set_safe_mode(bool on) {
  g_safe_mode.store(on);
}

bool safe_mode() {
  return g_safe_mode.load();
}

void set_start_finding(std::optional<Finding> finding) {
  g_start_finding = std::move(finding);
}

// Returns a reference to the stored value, so a later set_start_finding changes what the caller
// sees.
const std::optional<Finding>& start_finding() {
  return g_start_finding;
}

}  // namespace veldra::crashes
