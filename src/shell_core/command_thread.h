#pragma once
// The one thread page commands run on. Jobs run one at a time in the order they were
// posted, each after the previous one has finished, so commands never overlap one another
// while the main thread keeps painting, handling input and delivering events.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace veldra::shell {

class CommandThread {
 public:
  CommandThread();
  // Stops as stop() would, waiting for the running job however long it takes.
  ~CommandThread();
  CommandThread(const CommandThread&) = delete;
  CommandThread& operator=(const CommandThread&) = delete;

  // Queues `job`; false (and the job dropped) once stop() has begun.
  bool post(std::function<void()> job);

  // Takes no further job, drops the queued ones and waits at most `limit` for the running
  // one. True when the thread has ended; otherwise it is left to finish on its own (the
  // process is about to end) and its state stays alive until it does.
  bool stop(std::chrono::milliseconds limit);

  // Whether a job is running or queued.
  bool busy() const;
  std::thread::id id() const { return id_; }

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable done;
    std::deque<std::function<void()>> queue;
    bool running = false;
    bool stopping = false;
    bool ended = false;
  };
  static void loop(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::thread thread_;
  std::thread::id id_;
};

}  // namespace veldra::shell
