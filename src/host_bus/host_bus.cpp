/*
 * Delivers text messages to native callbacks and then to the page, from subscriber lists that are
 * copied on every change. A publish holds the shared lock only while it copies a list pointer,
 * then walks that list unlocked and passes each callback through its gate. Subscribing and
 * unsubscribing build a new list under the exclusive lock and swap it in. The gate is shared by
 * all copies of a subscription, so closing it also stops deliveries from lists already handed out.
 * The C entry points at the end check and convert their arguments, then forward to the current
 * process bus, if there is one.
 */
#include "host_bus/host_bus.h"

#include <fmt/format.h>

#include <mutex>

#include "host_bus/native_text.h"
#include "log/log.h"
#include "shell_api/shell.h"

namespace veldra::host_bus {

HostBus::HostBus(Shell* shell) : shell_(shell) {}

HostBus::List HostBus::snapshot(std::string_view subject) const {
  std::shared_lock lock(mutex_);
  auto it = table_.find(subject);
  // A null pointer, not an empty vector, stands for "no subscribers"; deliver tests it before
  // asking for a size.
  if (it == table_.end()) return {};
  return it->second;
}

void HostBus::publish(std::string_view subject, std::string_view payload) {
  deliver(subject, payload, nullptr);
}

void HostBus::publish_terminated(std::string_view subject, const char* payload) {
  deliver(subject, payload, payload);
}

void HostBus::deliver(std::string_view subject, std::string_view payload, const char* terminated) {
  const List list = snapshot(subject);
  const size_t count = list ? list->size() : 0;
  if (log::enabled(log::Level::trace)) {
    log::write(log::Level::trace, "app",
               fmt::format("host_bus.publish: subject='{}' native_subs={} payload_bytes={}",
                           subject, count, payload.size()));
  }
  if (count != 0) {
    std::string owned;
    // The copy is made only when a native subscriber will read it and the caller did not supply
    // terminated text.
    if (terminated == nullptr && payload.find('\0') == std::string_view::npos) {
      // The callbacks need a NUL-terminated string the host owns for the whole delivery.
      owned.assign(payload);
      terminated = owned.c_str();
    }
    // Still null only when the payload has a NUL inside: a callback would read "a\0b" as "a". The
    // page event below still carries all three bytes.
    if (terminated == nullptr) {
      log::warn(
          fmt::format("host_bus: publish '{}' payload contains NUL; native subs skipped", subject));
    } else {
      for (const auto& sub : *list) {
        if (!sub.gate->enter()) continue;  // unsubscribed since the snapshot
        {
          // This guard ends before leave(), so a thread in unsubscribe_wait goes on only after
          // this one has stopped counting as running the library's code.
          LibraryCall call(sub.library, sub.gate.get(), platform::crash::Step::bus_callback);
          sub.callback(terminated, sub.user_data);
        }
        sub.gate->leave();
      }
    }
  }
  if (shell_ != nullptr) shell_->emit_bus(kBusEvent, subject, payload);
}

uint64_t HostBus::subscribe_native(std::string_view subject, QuarnBusCallback callback,
                                   void* user_data) {
  // Relaxed is enough: the id only has to be unique, and the tables it goes into are guarded by
  // the mutex.
  const uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
  NativeSubscription sub{callback, id, user_data,
                         image_base(reinterpret_cast<const void*>(callback)),
                         std::make_shared<CallGate>()};
  {
    std::unique_lock lock(mutex_);
    auto it = table_.find(subject);
    // A new subject starts with a null list, which the next statement turns into an empty vector.
    if (it == table_.end()) it = table_.try_emplace(std::string(subject)).first;
    auto next = it->second ? std::make_shared<std::vector<NativeSubscription>>(*it->second)
                           : std::make_shared<std::vector<NativeSubscription>>();
    next->push_back(std::move(sub));
    // A publish that took the old list of two keeps walking those two; the next one sees three.
    it->second = std::move(next);
    subject_of_.emplace(id, it->first);
  }
  // Logged after the table lock is released: no path holds the bus and the log lock at once.
  if (log::enabled(log::Level::trace)) {
    log::write(log::Level::trace, "app",
               fmt::format("host_bus.subscribe_native: subject='{}' sub_id={}", subject, id));
  }
  return id;
}

std::shared_ptr<CallGate> HostBus::remove(uint64_t sub_id) {
  if (sub_id == 0) return nullptr;
  std::shared_ptr<CallGate> gate;
  List dropped;  // released after the lock
  {
    std::unique_lock lock(mutex_);
    auto id = subject_of_.find(sub_id);
    if (id == subject_of_.end()) return nullptr;
    // Looked up before the erase below, which destroys the subject string that `id->second` refers
    // to.
    auto it = table_.find(id->second);
    subject_of_.erase(id);
    if (it == table_.end() || !it->second) return nullptr;
    auto next = std::make_shared<std::vector<NativeSubscription>>();
    next->reserve(it->second->size());
    for (const auto& sub : *it->second) {
      if (sub.sub_id == sub_id) {
        gate = sub.gate;
      } else {
        next->push_back(sub);
      }
    }
    dropped = std::move(it->second);
    if (next->empty()) {
      table_.erase(it);
    } else {
      it->second = std::move(next);
    }
  }
  // A delivery with an older list may still enter until this point. Closing before the return is
  // what lets unsubscribe promise that no new call starts.
  if (gate) gate->close();
  return gate;
}

void HostBus::unsubscribe_native(uint64_t sub_id) {
  remove(sub_id);
}

void HostBus::unsubscribe_wait(uint64_t sub_id) {
  // A callback that removes its own subscription counts as 1 here, so the wait ends once one call
  // is left instead of waiting for itself.
  if (auto gate = remove(sub_id)) gate->wait_idle(LibraryCall::on_this_thread(gate.get()));
}

namespace {

std::atomic<HostBus*> g_bus{nullptr};

// Every bus ever published, kept alive until the process ends: a native thread may still
// be inside a call on a bus that has since been replaced. Deliberately never destroyed,
// so that no exit-time destructor pulls a bus from under such a thread.
void keep_alive(std::shared_ptr<HostBus> bus) {
  static std::mutex mutex;
  static auto& kept = *new std::vector<std::shared_ptr<HostBus>>();
  std::lock_guard lock(mutex);
  kept.push_back(std::move(bus));
}

}  // namespace

// The bus is kept alive before its pointer is stored, so no thread can load a pointer to a bus
// that may still be destroyed.
void set_process_bus(std::shared_ptr<HostBus> bus) {
  HostBus* raw = bus.get();
  if (bus) keep_alive(std::move(bus));
  g_bus.store(raw, std::memory_order_release);
}

HostBus* process_bus() {
  return g_bus.load(std::memory_order_acquire);
}

// A null payload is published as an empty string. Converted text lives in `s` and `p`, which
// outlast the whole delivery.
void native_publish(const char* subject, const char* payload_json) noexcept {
  HostBus* bus = process_bus();
  if (bus == nullptr || subject == nullptr || *subject == '\0') return;
  const NativeText s(subject);
  const NativeText p(payload_json);
  bus->publish_terminated(s.view(), p.c_str());
}

// Answers 0 for a refused subscription; ids start at 1, so 0 can't be mistaken for one.
uint64_t native_subscribe(const char* subject, QuarnBusCallback callback,
                          void* user_data) noexcept {
  HostBus* bus = process_bus();
  if (bus == nullptr || subject == nullptr || callback == nullptr) return 0;
  const NativeText s(subject);
  if (s.view().empty()) return 0;
  return bus->subscribe_native(s.view(), callback, user_data);
}

void native_unsubscribe(uint64_t sub_id) noexcept {
  if (HostBus* bus = process_bus()) bus->unsubscribe_native(sub_id);
}

void native_unsubscribe_wait(uint64_t sub_id) noexcept {
  if (HostBus* bus = process_bus()) bus->unsubscribe_wait(sub_id);
}

}  // namespace veldra::host_bus
