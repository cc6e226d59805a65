#include "shell_core/command_thread.h"

#include <cstdio>
#include <exception>

namespace veldra::shell {

namespace {
constexpr std::chrono::microseconds kLinger{1000};
}  // namespace

CommandThread::CommandThread() : state_(std::make_shared<State>()) {
  thread_ = std::thread([state = state_] { loop(state); });
  id_ = thread_.get_id();
}

CommandThread::~CommandThread() {
  stop(std::chrono::milliseconds::max());
}

void CommandThread::loop(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->wake.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
    if (state->stopping) break;
    std::function<void()> job = std::move(state->queue.front());
    state->queue.pop_front();
    state->running = true;
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      // Handlers answer errors as values; a throw is a fault of ours, not a reason to end.
      std::fprintf(stderr, "command thread: job failed: %s\n", e.what());
    } catch (...) {
      std::fputs("command thread: job failed\n", stderr);
    }
    job = nullptr;
    lock.lock();
    state->running = false;
    // A page often sends its next call as soon as it has the answer: stay awake a moment
    // for it rather than fall asleep and wait to be scheduled again.
    const auto until = std::chrono::steady_clock::now() + kLinger;
    while (state->queue.empty() && !state->stopping && std::chrono::steady_clock::now() < until) {
      lock.unlock();
      std::this_thread::yield();
      lock.lock();
    }
  }
  state->ended = true;
  state->done.notify_all();
}

bool CommandThread::post(std::function<void()> job) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return false;
    state_->queue.push_back(std::move(job));
  }
  state_->wake.notify_one();
  return true;
}

bool CommandThread::stop(std::chrono::milliseconds limit) {
  if (!thread_.joinable()) return true;
  bool ended;
  {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->queue.clear();
    state_->wake.notify_all();
    if (limit == std::chrono::milliseconds::max()) {
      state_->done.wait(lock, [&] { return state_->ended; });
      ended = true;
    } else {
      ended = state_->done.wait_for(lock, limit, [&] { return state_->ended; });
    }
  }
  if (ended)
    thread_.join();
  else
    thread_.detach();
  return ended;
}

bool CommandThread::busy() const {
  std::lock_guard lock(state_->mutex);
  return state_->running || !state_->queue.empty();
}

}  // namespace veldra::shell
