#include "host_bus/native_context.h"


namespace veldra::host_bus {
namespace {

// Innermost library call and booting library of this thread. A library call clears the
// booting library; a boot scope sets it, so whichever is set last is the innermost.
thread_local const LibraryCall* t_call = nullptr;
thread_local const BootingLibrary* t_booting = nullptr;

}  // namespace

const void* host_image() noexcept {
  static const void* const image = image_base(reinterpret_cast<const void*>(&host_image));
  return image;
}

const BootingLibrary* booting_library() noexcept {
  return t_booting;
}

const void* running_image() noexcept {
  if (t_booting != nullptr) return t_booting->image;
  return t_call != nullptr ? t_call->image() : nullptr;
}

const void* calling_image(const void* return_address) noexcept {
  const void* image = image_base(return_address);
  if (image == host_image()) {
    if (const void* running = running_image()) return running;
  }
  return image;
}

void CallGate::wait_idle(uint32_t own) noexcept {
  for (;;) {
    const uint32_t state = state_.load(std::memory_order_acquire);
    if ((state & ~kClosed) <= own) return;
    state_.wait(state, std::memory_order_acquire);
  }
}

LibraryCall::LibraryCall(const void* image, const CallGate* gate,
                         platform::crash::Step step) noexcept
    : image_(image),
      gate_(gate),
      outer_(t_call),
      booting_(t_booting),
      record_(platform::crash::extension_of_image(image), step) {
  t_call = this;
  t_booting = nullptr;
}

LibraryCall::~LibraryCall() {
  t_call = outer_;
  t_booting = booting_;
}

uint32_t LibraryCall::on_this_thread(const CallGate* gate) noexcept {
  uint32_t n = 0;
  for (const LibraryCall* c = t_call; c != nullptr; c = c->outer_) n += c->gate_ == gate;
  return n;
}

BootScope::BootScope(const BootingLibrary* library) noexcept : previous_(t_booting) {
  t_booting = library;
}

BootScope::~BootScope() {
  t_booting = previous_;
}

}  // namespace veldra::host_bus
