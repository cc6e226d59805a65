#pragma once
// SIGTERM and SIGINT as main-loop events: the shell quits in order instead of dying.
#include <functional>

namespace veldra::shell {

class TerminationWatch {
 public:
  // `on_signal` runs on the main thread, once per signal received.
  explicit TerminationWatch(std::function<void()> on_signal);
  ~TerminationWatch();
  TerminationWatch(const TerminationWatch&) = delete;
  TerminationWatch& operator=(const TerminationWatch&) = delete;

 private:
  std::function<void()> on_signal_;
  unsigned sigterm_ = 0, sigint_ = 0;
};

}  // namespace veldra::shell
