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

namespace veldra {
class Shell;
namespace commands {
class CommandTable;
}
}  // namespace veldra

namespace veldra::host_bus {

inline constexpr std::string_view kBusEvent = "quarn-bus-event";

struct NativeSubscription {
  QuarnBusCallback callback;
  uint64_t sub_id;
  void* user_data;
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
  // publish, subscribe or unsubscribe. A subscription removed during a publish may still
  // receive that one message; one added meanwhile does not.
  void publish(std::string_view subject, std::string_view payload);
  // The same for a payload already NUL-terminated (native callers): saves a copy.
  void publish_terminated(std::string_view subject, const char* payload);
  // The new subscription id (never 0). The caller refuses empty subjects.
  uint64_t subscribe_native(std::string_view subject, QuarnBusCallback callback, void* user_data);
  // Removes every subscription with that id; 0 and unknown ids change nothing.
  void unsubscribe_native(uint64_t sub_id);

 private:
  using Table = std::unordered_map<std::string, std::vector<NativeSubscription>, SubjectHash,
                                   std::equal_to<>>;
  std::vector<NativeSubscription> snapshot(std::string_view subject) const;
  // `terminated` is `payload` NUL-terminated, or null when it still has to be made so.
  void deliver(std::string_view subject, std::string_view payload, const char* terminated);

  Shell* const shell_;
  mutable std::shared_mutex mutex_;
  Table table_;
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

// `bus_publish`.
void install_bus_commands(commands::CommandTable& table);

}  // namespace veldra::host_bus
