#include "shell_core/event_queue.h"

#include <algorithm>
#include <utility>

namespace veldra::shell {

EventQueue::Pushed EventQueue::push(std::string entry, bool may_wait) {
  std::unique_lock lock(mutex_);
  const auto fits = [&] { return closed_ || entries_.empty() || bytes_ + entry.size() <= limit_; };
  if (!fits()) {
    if (!may_wait) return Pushed::refused;
    room_.wait(lock, fits);
  }
  if (closed_) return Pushed::refused;
  bytes_ += entry.size();
  peak_ = std::max(peak_, bytes_);
  entries_.push_back(std::move(entry));
  if (due_) return Pushed::queued;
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

}  // namespace veldra::shell
