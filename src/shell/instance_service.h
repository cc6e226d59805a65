#pragma once
// Serves second starts: another start of the program connects to the instance lock's
// socket and hands over its command line, which the running program acts on.
#include <functional>
#include <memory>

#include "platform/instance_lock.h"
#include "shell/gobject_ptr.h"
#include "shell/main_thread.h"

namespace veldra::shell {

class InstanceService {
 public:
  using OnHandover = std::function<void(const platform::Handover&)>;

  // Listens on (a copy of) `listen_fd`. `on_handover` runs on the main thread, once per
  // hand-over read in full; the sender is acknowledged after it. None (logged) when the
  // socket cannot be served.
  [[nodiscard]] static std::unique_ptr<InstanceService> start(int listen_fd, MainThread main,
                                                              OnHandover on_handover);
  ~InstanceService();
  InstanceService(const InstanceService&) = delete;
  InstanceService& operator=(const InstanceService&) = delete;

 private:
  struct Key {};  // only start() builds one

 public:
  InstanceService(Key, MainThread main, OnHandover on_handover);

 private:
  struct Readers;
  void on_connection(GSocketConnection* conn);

  MainThread main_;
  std::shared_ptr<Readers> readers_;
  GRef<GSocketService> service_;
};

}  // namespace veldra::shell
