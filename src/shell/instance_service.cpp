#include "shell/instance_service.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "log/log.h"

namespace veldra::shell {
namespace {

// Hand-overs read at once; a further connection is dropped.
constexpr int kMaxHandoverReaders = 8;

}  // namespace

// What the reader threads share with the service. The handler is cleared on the main
// thread when the service goes; a reader still running then finds nobody to hand to.
struct InstanceService::Readers {
  OnHandover on_handover;
  std::atomic<int> running{0};  // reader threads alive
};

InstanceService::InstanceService(Key, MainThread main, OnHandover on_handover)
    : main_(std::move(main)), readers_(std::make_shared<Readers>()) {
  readers_->on_handover = std::move(on_handover);
}

InstanceService::~InstanceService() {
  readers_->on_handover = nullptr;
  if (service_) g_socket_service_stop(service_.get());
}

std::unique_ptr<InstanceService> InstanceService::start(int listen_fd, MainThread main,
                                                        OnHandover on_handover) {
  GError* err = nullptr;
  auto sock = GRef<GSocket>::adopt(g_socket_new_from_fd(dup(listen_fd), &err));
  if (!sock) {
    log::error(fmt::format("single_instance: cannot serve second starts: {}", err->message));
    g_clear_error(&err);
    return nullptr;
  }
  auto service = std::make_unique<InstanceService>(Key{}, std::move(main), std::move(on_handover));
  service->service_ = GRef<GSocketService>::adopt(g_socket_service_new());
  if (!g_socket_listener_add_socket(G_SOCKET_LISTENER(service->service_.get()), sock.get(), nullptr,
                                    &err)) {
    log::error(fmt::format("single_instance: cannot serve second starts: {}", err->message));
    g_clear_error(&err);
  }
  g_signal_connect(service->service_.get(), "incoming",
                   G_CALLBACK(+[](GSocketService*, GSocketConnection* conn, GObject*,
                                  gpointer self) -> gboolean {
                     static_cast<InstanceService*>(self)->on_connection(conn);
                     return TRUE;
                   }),
                   service.get());
  g_socket_service_start(service->service_.get());
  return service;
}

// Hand-overs are read on a thread of their own: a peer that connects and then sends
// nothing costs that thread its time limit, never the window. The handler runs on the
// main thread; the acknowledgement follows it.
void InstanceService::on_connection(GSocketConnection* conn) {
  if (readers_->running.fetch_add(1) >= kMaxHandoverReaders) {
    readers_->running.fetch_sub(1);
    log::warn("single_instance: too many hand-overs at once; connection dropped");
    return;
  }
  // The thread keeps the connection (and with it the peer's socket) until it is answered.
  std::thread([readers = readers_, main = main_,
               conn = GRef<GSocketConnection>::share(conn)]() mutable {
    const int fd = g_socket_get_fd(g_socket_connection_get_socket(conn.get()));
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    auto handover = platform::read_handover(fd);
    readers->running.fetch_sub(1);
    if (!handover) {
      log::warn("single_instance: " + handover.error());
      return;
    }
    // std::function needs a copyable callable: the connection travels in a shared_ptr.
    auto held = std::make_shared<GRef<GSocketConnection>>(std::move(conn));
    main.post([readers, held, handover = std::move(*handover)] {
      if (!readers->on_handover) return;
      readers->on_handover(handover);
      platform::acknowledge_handover(g_socket_get_fd(g_socket_connection_get_socket(held->get())));
    });
  }).detach();
}

}  // namespace veldra::shell
