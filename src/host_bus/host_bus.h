#pragma once
// The host bus: a process-wide publish/subscribe channel keyed by exact subject strings.
// Native libraries subscribe with C callbacks and publish through their HostApi table;
// page script publishes with `bus_publish` and receives every message as the page event
// "quarn-bus-event". Payloads are opaque text, never parsed here.
#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#define QUARN_HOST
#include "quarn/quarn_ext.h"
#include "host_bus/native_context.h"

namespace veldra {
class Shell;
}  // namespace veldra

namespace veldra::host_bus {

inline constexpr std::string_view kBusEvent = "quarn-bus-event";

struct NativeSubscription {
  QuarnBusCallback callback;
  uint64_t sub_id;
  void* user_data;
  // The image holding the callback: the library whose code a delivery runs.
  const void* library;
  // Closed by unsubscribe: no delivery starts through a closed gate.
  std::shared_ptr<CallGate> gate;
};

// Hashes std::string keys and std::string_view probes alike, so lookups never copy.
struct SubjectHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

class HostBus {
 public:
  // `shell` emits the page event; null means native delivery only (veldra-cli, tests).
  explicit HostBus(Shell* shell);
  HostBus(const HostBus&) = delete;
  HostBus& operator=(const HostBus&) = delete;

  // Calls every native subscriber of exactly `subject` in subscription order on this thread
  // (skipped, with a warning, when the payload holds a NUL), then emits the page event.
  // No lock is held while a callback runs or the event is emitted, so callbacks may
  // publish, subscribe or unsubscribe. A subscription added meanwhile receives nothing, and
  // no call starts for one removed once its unsubscribe has returned.
  void publish(std::string_view subject, std::string_view payload);
  // The same for a payload already NUL-terminated (native callers): saves a copy.
  void publish_terminated(std::string_view subject, const char* payload);
  // The new subscription id (never 0). The caller refuses empty subjects.
  uint64_t subscribe_native(std::string_view subject, QuarnBusCallback callback, void* user_data);
  // Removes the subscription with that id; 0 and unknown ids change nothing. Once this
  // returns no new call of its callback starts; calls already under way may still run.
  void unsubscribe_native(uint64_t sub_id);
  // The same, then waits until the calls already under way on other threads have returned
  // (never for one on this thread, which could not return while this waits).
  void unsubscribe_wait(uint64_t sub_id);

 private:
  // Each subject's list is replaced, never changed in place, so a publish holds its own
  // reference while it delivers; a subject whose last subscription goes is dropped.
  using List = std::shared_ptr<const std::vector<NativeSubscription>>;
  using Table = std::unordered_map<std::string, List, SubjectHash, std::equal_to<>>;
  List snapshot(std::string_view subject) const;
  // Takes the subscription out of the table and closes its gate; null for unknown ids.
  std::shared_ptr<CallGate> remove(uint64_t sub_id);
  // `terminated` is `payload` NUL-terminated, or null when it still has to be made so.
  void deliver(std::string_view subject, std::string_view payload, const char* terminated);

  Shell* const shell_;
  mutable std::shared_mutex mutex_;
  Table table_;
  std::unordered_map<uint64_t, std::string> subject_of_;  // sub_id -> subject
  std::atomic<uint64_t> next_id_{1};
};

// The process-wide bus reached by the C entry points and the page-script command. A bus
// once published is never destroyed (native code may hold on to it from any thread until
// the process ends); publishing another one, or null, only changes what later calls see.
void set_process_bus(std::shared_ptr<HostBus> bus);
HostBus* process_bus();

// The HostApi entries (C calling convention, any thread, never unwinding into C).
void native_publish(const char* subject, const char* payload_json) noexcept;
uint64_t native_subscribe(const char* subject, QuarnBusCallback callback, void* user_data) noexcept;
void native_unsubscribe(uint64_t sub_id) noexcept;
void native_unsubscribe_wait(uint64_t sub_id) noexcept;


}  // namespace veldra::host_bus
