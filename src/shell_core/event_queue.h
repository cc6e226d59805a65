#pragma once
// Page events on their way to the page: one queue for every event in emission order, from
// any thread, handed to the main loop in batches. The queue is bounded by the bytes it
// holds: beyond the bound a producer that may wait (any thread but the main one) waits for
// the next batch to be taken, and one that may not (the main thread) has its event refused.
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace veldra::shell {

inline constexpr size_t kEventQueueLimit = size_t{64} << 20;

class EventQueue {
 public:
  explicit EventQueue(size_t limit_bytes = kEventQueueLimit) : limit_(limit_bytes) {}
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  enum class Pushed {
    queued,  // behind others; a batch is already due
    first,   // the first since the last batch: the caller arranges for the next one
    refused, // full and not allowed to wait, or closed
  };

  // Adds one event (its text as the page will read it). With `may_wait` a full queue is
  // waited out; without it the event is refused. An event larger than the whole bound is
  // taken when the queue is empty, so that it is never waited for in vain.
  Pushed push(std::string entry, bool may_wait);

  // Every queued event, oldest first; the queue is empty afterwards and waiting producers
  // go on.
  std::vector<std::string> take();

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
};

}  // namespace veldra::shell
