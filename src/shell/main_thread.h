#pragma once
// Work handed to the main thread (the one running the GTK main loop) from any thread.
//
// Work is always queued on the main loop, never run in the caller, even on the main
// thread: the caller's locks and the state it is in the middle of changing stay apart
// from the work. Work still queued when its owner closes the handle (the shell going
// away) is dropped unrun. Handles are cheap copies; a thread that outlives the owner may
// keep one and post to it safely.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace veldra::shell {

class MainThread {
 public:
  // The constructing thread is the main thread.
  MainThread();

  bool is_current() const { return std::this_thread::get_id() == state_->id; }
  // Runs `work` on the main loop's next turn.
  void post(std::function<void()> work) const;
  // Runs `work` once the main loop has nothing more urgent to do (after pending input
  // and redraws).
  void post_idle(std::function<void()> work) const;
  // Runs `work` on the main loop after `delay`.
  void post_after(std::chrono::milliseconds delay, std::function<void()> work) const;
  // Drops every piece of work still queued, and all work posted later. Main thread only.
  void close() const { state_->open.store(false); }

 private:
  struct State {
    std::thread::id id = std::this_thread::get_id();
    std::atomic<bool> open{true};
  };
  std::shared_ptr<const std::atomic<bool>> open_flag() const;
  std::shared_ptr<State> state_;
};

}  // namespace veldra::shell
