/*
 * Carries events from any thread to the page as script text. A producer builds an entry with
 * event_entry or bus_event_entry and pushes it; a push answered `first` has to lead to a take(),
 * whose entries batch_script joins into one script. Entries are escaped when built, before the
 * lock is taken, so the byte bound counts escaped text and the join copies it unchanged. One mutex
 * guards the queue's state, and `room_` wakes producers held back by the bound.
 */
#include "shell_core/event_queue.h"

#include <algorithm>
#include <utility>

#include "platform/hex.h"
#include "platform/paths.h"

namespace veldra::shell {

EventQueue::Pushed EventQueue::push(std::string entry, bool may_wait) {
  std::unique_lock lock(mutex_);
  // With a limit of 100 and 90 bytes held, a 20-byte entry does not fit, while an empty queue
  // takes even one of 500. A closed queue counts as fitting so that waiting producers wake and
  // reach the refusal below.
  const auto fits = [&] { return closed_ || entries_.empty() || bytes_ + entry.size() <= limit_; };
  if (!fits()) {
    if (!may_wait) return Pushed::refused;
    ++waiting_;
    // While the consumer is away the wait ends at once and the entry goes in above the limit, so a
    // producer does not block on a batch nobody is taking.
    room_.wait(lock, [&] { return away_ || fits(); });
    --waiting_;
  }
  if (closed_) return Pushed::refused;
  bytes_ += entry.size();
  peak_ = std::max(peak_, bytes_);
  entries_.push_back(std::move(entry));
  if (due_) return Pushed::queued;
  // Stays set until take() clears it, so one push per batch gets `first`. A caller that ignores
  // that answer leaves later pushes answered `queued` with no batch arranged.
  due_ = true;
  return Pushed::first;
}

std::vector<std::string> EventQueue::take() {
  std::vector<std::string> out;
  {
    std::lock_guard lock(mutex_);
    out.swap(entries_);
    bytes_ = 0;
    due_ = false;
  }
  room_.notify_all();
  return out;
}

void EventQueue::set_consumer_away(bool away) {
  {
    std::lock_guard lock(mutex_);
    away_ = away;
  }
  if (away) room_.notify_all();
}

bool EventQueue::producers_waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_ != 0;
}

void EventQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  room_.notify_all();
}

bool EventQueue::empty() const {
  std::lock_guard lock(mutex_);
  return entries_.empty();
}

size_t EventQueue::peak_bytes() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

namespace {

// Appends JSON text, already valid UTF-8, escaped for a single-quoted JavaScript string:
// the backslash, the quote and the line terminators (which JSON text holds raw only as
// U+2028 and U+2029; nlohmann's output and ours escape the others).
void append_js_quoted(std::string& out, std::string_view json) {
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\xe2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xa8' || json[i + 2] == '\xa9')) {
      out += json[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
}

// Appends `text` as a JSON string, escaped for a single-quoted JavaScript string at once.
void append_json_string_js(std::string& out, std::string_view text) {
  // Owns the repaired bytes and has to outlive the loop, because `text` then points into it.
  std::string valid;
  if (!platform::is_valid_utf8(text)) {
    valid = platform::to_valid_utf8(text);
    text = valid;
  }
  out += '"';
  size_t plain = 0;  // start of the run of bytes copied as they are
  const auto flush = [&](size_t end) { out.append(text.data() + plain, end - plain); };
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool line_sep = c == 0xe2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
                          (text[i + 2] == '\xa8' || text[i + 2] == '\xa9');
    if (c >= 0x20 && c != '"' && c != '\\' && c != '\'' && !line_sep) continue;
    flush(i);
    if (c == '"') {
      out += "\\\\\"";  // JSON \" in a JavaScript string
    } else if (c == '\\') {
      // Two layers of escaping: four backslashes in the script are two in the JSON and one in the
      // text.
      out += "\\\\\\\\";
    } else if (c == '\'') {
      out += "\\'";
    } else if (line_sep) {
      out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += "\\\\u00";
      platform::append_hex(out, c);
    }
    plain = i + 1;
  }
  flush(text.size());
  out += '"';
}

}  // namespace

std::string event_entry(std::string_view event, const nlohmann::ordered_json& payload) {
  std::string out;
  append_json_string_js(out, event);
  out += ',';
  // `replace` turns invalid UTF-8 in the payload into U+FFFD, where the default handler would
  // throw.
  append_js_quoted(out,
                   payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  return out;
}

std::string bus_event_entry(std::string_view event, std::string_view subject,
                            std::string_view payload_json) {
  std::string out;
  out.reserve(event.size() + subject.size() + payload_json.size() + 40);
  append_json_string_js(out, event);
  out += ",{\"subject\":";
  append_json_string_js(out, subject);
  out += ",\"payload_json\":";
  append_json_string_js(out, payload_json);
  out += '}';
  return out;
}

std::string batch_script(const std::vector<std::string>& entries) {
  // The literal holds one flat array, names and payloads alternating: the entries "a",1 and "b",2
  // give '["a",1,"b",2]'. The test in front makes the script do nothing on a page without
  // `__VELDRA__`.
  static constexpr std::string_view kHead = "window.__VELDRA__&&window.__VELDRA__._dispatchAll('[";
  static constexpr std::string_view kTail = "]');";
  size_t size = kHead.size() + kTail.size();
  for (const auto& e : entries) size += e.size() + 1;
  std::string script;
  script.reserve(size);
  script += kHead;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) script += ',';
    script += entries[i];
  }
  script += kTail;
  return script;
}

}  // namespace veldra::shell
