// Events to the page: queued from any thread, sent in batches by the main thread.
#include <fmt/format.h>

#include "log/log.h"
#include "registry/manifest.h"
#include "shell/gtk_shell_impl.h"

namespace veldra::shell {
namespace {

// Events reach the page in batches at most this often, driven by a main-loop timeout (not
// by the page's frames, which stop while the window is hidden).
constexpr std::chrono::milliseconds kEventFlush{4};

}  // namespace

void GtkShell::Impl::run_script(const std::string& script) {
  if (!view) return;
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Queues the event for the next batch. Any thread but the main one waits while the queue
// is full; the main thread, which takes the batches, cannot, and its event is dropped.
void GtkShell::Impl::emit_to(std::string_view target, std::string_view event, const Json& payload) {
  if (!target.empty() && target != ctx.label) return;
  queue_event(event_entry(event, payload), [&] {
    return payload.is_object() && payload.contains("subject") && payload["subject"].is_string()
               ? payload["subject"].get<std::string>()
               : std::string(event);
  });
}

// `entry` as event_entry/bus_event_entry made it; `named` names it in a warning.
void GtkShell::Impl::queue_event(std::string entry, const std::function<std::string()>& named) {
  const bool on_main = main.is_current();
  switch (events.push(std::move(entry), !on_main)) {
    case EventQueue::Pushed::first:
      main.post_after(kEventFlush, [this] { flush_events(); });
      break;
    case EventQueue::Pushed::queued:
      break;
    case EventQueue::Pushed::refused:
      if (on_main && !quit_requested) warn_dropped(named);
      break;
  }
}

// Sends every queued event to the page in one script. Also called before an answer goes
// to the page, so that events emitted before it never arrive after it.
void GtkShell::Impl::flush_events() {
  if (events.empty()) return;
  const std::vector<std::string> batch = events.take();
  if (!batch.empty()) run_script(batch_script(batch));
}

// One warning a second at most, naming the bus subject (or the event) last dropped.
void GtkShell::Impl::warn_dropped(const std::function<std::string()>& named) {
  ++dropped_events;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_drop_warning < std::chrono::seconds(1)) return;
  last_drop_warning = now;
  const std::string subject = named();
  log::warn(fmt::format(
      "shell: the page event queue is full ({} MiB); {} event(s) dropped, the latest of {}",
      kEventQueueLimit >> 20, dropped_events, registry::quoted(subject)));
  dropped_events = 0;
}

PageEmit GtkShell::Impl::page_emit() {
  return [this](std::string_view event, const std::string& payload) -> Result<> {
    emit_to("", event, Json(payload));
    return {};
  };
}

}  // namespace veldra::shell
