#pragma once
// Page events on their way to the page: one queue for every event in emission order, from
// any thread, handed to the main loop in batches. The queue is bounded by the bytes it
// holds: beyond the bound a producer that may wait (any thread but the main one) waits for
// the next batch to be taken, and one that may not (the main thread) has its event refused.
// While the consumer is away (waiting for other threads, or running library code that may),
// it takes no batch: a producer that would wait goes on instead and the bound is exceeded
// until the consumer is back, since waiting then could be waiting for ever.
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace veldra::shell {

inline constexpr size_t kEventQueueLimit = size_t{64} << 20;

class EventQueue {
 public:
  explicit EventQueue(size_t limit_bytes = kEventQueueLimit) : limit_(limit_bytes) {}
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  enum class Pushed {
    queued,   // behind others; a batch is already due
    first,    // the first since the last batch: the caller arranges for the next one
    refused,  // full and not allowed to wait, or closed
  };

  // Adds one event (its text as the page will read it). With `may_wait` a full queue is
  // waited out; without it the event is refused. An event larger than the whole bound is
  // taken when the queue is empty, so that it is never waited for in vain.
  Pushed push(std::string entry, bool may_wait);

  // Every queued event, oldest first; the queue is empty afterwards and waiting producers
  // go on.
  std::vector<std::string> take();

  // The consumer leaves (true) or comes back (false); see above. Leaving wakes the waiters.
  void set_consumer_away(bool away);
  // True while a producer waits for room.
  bool producers_waiting() const;

  // Wakes every waiting producer; every later push is refused. Used at quit, when no batch
  // will be taken any more.
  void close();

  bool empty() const;
  // The most bytes held at once since the queue was made.
  size_t peak_bytes() const;

 private:
  const size_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::vector<std::string> entries_;
  size_t bytes_ = 0;
  size_t peak_ = 0;
  bool due_ = false;
  bool closed_ = false;
  bool away_ = false;
  int waiting_ = 0;
};

// How events travel to the page. Each queued entry is one event as two elements of a JSON
// array, `"event",payload`, already escaped for a JavaScript string in single quotes; a
// batch joins them into one array the page parses with JSON.parse and dispatches pair by
// pair. Encoding at push time keeps the main thread's share to one concatenation.

// One event with any JSON payload (text that is not UTF-8 is replaced, as everywhere).
std::string event_entry(std::string_view event, const nlohmann::ordered_json& payload);
// One bus message, {"subject", "payload_json"}, written straight from its two texts.
std::string bus_event_entry(std::string_view event, std::string_view subject,
                            std::string_view payload_json);
// The script handing a batch to the page.
std::string batch_script(const std::vector<std::string>& entries);

}  // namespace veldra::shell
