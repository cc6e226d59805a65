#include "host_bus/native_context.h"


namespace veldra::host_bus {
namespace {

// Innermost library call and booting library of this thread. A library call clears the
// booting library; a boot scope sets it, so whichever is set last is the innermost.
thread_local const LibraryCall* t_call = nullptr;
thread_local const BootingLibrary* t_booting = nullptr;

// Whether this thread runs the event loop, and how deep it is in away scopes.
thread_local bool t_loop = false;
thread_local int t_away_depth = 0;
// Touched on the loop thread only.
loop_thread::AwayListener g_away_listener = nullptr;
void* g_away_context = nullptr;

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

namespace loop_thread {

void mark_this_thread() noexcept {
  t_loop = true;
}

bool is_this_thread() noexcept {
  return t_loop;
}

void set_away_listener(AwayListener listener, void* context) noexcept {
  g_away_listener = listener;
  g_away_context = context;
}

}  // namespace loop_thread

AwayFromLoop::AwayFromLoop() noexcept : counted_(t_loop) {
  if (counted_ && t_away_depth++ == 0 && g_away_listener != nullptr)
    g_away_listener(true, g_away_context);
}

AwayFromLoop::~AwayFromLoop() {
  if (counted_ && --t_away_depth == 0 && g_away_listener != nullptr)
    g_away_listener(false, g_away_context);
}

void CallGate::wait_idle(uint32_t own) noexcept {
  const AwayFromLoop away;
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
