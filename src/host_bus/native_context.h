#pragma once
// What the host knows about native code on the current thread, and the gate every call into
// a library's callback or handler passes.
//
// Libraries are told apart by their load address: the base of the loaded object that holds
// a given function. The host keeps, per thread, which library's code it is running (an
// invoke, a bus callback, a command handler, a halt) and which library is booting (only
// while its boot entry runs, directly under the host). Running any library code clears the
// booting library, so a registration is accepted only for the library whose boot is on the
// stack, never for one reached through a callback it triggered.
#include <atomic>
#include <cstdint>
#include <string>

#define QUARN_HOST
#include "platform/crash_record.h"
#include "platform/dynamic_library.h"
#include "quarn/quarn_ext.h"

namespace veldra::host_bus {

// The load address of the object (library or program) that holds `address`; null if none.
using platform::image_base;
// The program's own image.
const void* host_image() noexcept;

// The library whose quarn_ext_boot is running on this thread right under the host.
struct BootingLibrary {
  QuarnCapFreeFn free = nullptr;
  const void* image = nullptr;
  std::string eid;
};

// The booting library of this thread, or null.
const BootingLibrary* booting_library() noexcept;
// The library whose code the host is running on this thread (innermost), or null.
const void* running_image() noexcept;

// Whose code made a call into the host: the image holding `return_address`, unless that is
// the program itself while a library's code runs on this thread (a library function that
// ends in the call may return straight to the host), in which case that library.
const void* calling_image(const void* return_address) noexcept;

// The event loop's thread takes what other threads hand it (page events), and a producer
// with a full queue waits for it to. While that thread waits for other threads itself
// (CallGate::wait_idle) or runs library code, which may wait for anything, its own threads
// included, it takes nothing: nobody may wait for it then, or both would wait forever. An
// `AwayFromLoop` scope marks such a stretch; the listener hears where the outermost one
// begins (true) and ends (false). Scopes on other threads change nothing.
namespace loop_thread {
using AwayListener = void (*)(bool away, void* context);
// Marks the calling thread as the event loop's thread (the shell's main thread).
void mark_this_thread() noexcept;
bool is_this_thread() noexcept;
// Set and cleared on the loop thread only; null stops the notices.
void set_away_listener(AwayListener listener, void* context) noexcept;
}  // namespace loop_thread

class AwayFromLoop {
 public:
  AwayFromLoop() noexcept;
  ~AwayFromLoop();
  AwayFromLoop(const AwayFromLoop&) = delete;
  AwayFromLoop& operator=(const AwayFromLoop&) = delete;

 private:
  bool counted_;
};

// Counts calls into one subscription or handler and closes it: a closed gate lets no new
// call start, and a closer may wait for the calls already started.
class CallGate {
 public:
  // True when the call may start; leave() must follow.
  bool enter() noexcept {
    if (state_.fetch_add(1, std::memory_order_acq_rel) & kClosed) {
      leave();
      return false;
    }
    return true;
  }
  void leave() noexcept {
    if (state_.fetch_sub(1, std::memory_order_acq_rel) & kClosed) state_.notify_all();
  }
  // Every enter() ordered after this returns false.
  void close() noexcept { state_.fetch_or(kClosed, std::memory_order_acq_rel); }
  bool closed() const noexcept { return state_.load(std::memory_order_acquire) & kClosed; }
  // Blocks until at most `own` calls are under way (the caller's own, further up its stack).
  void wait_idle(uint32_t own) noexcept;

 private:
  static constexpr uint32_t kClosed = 1u << 31;
  std::atomic<uint32_t> state_{0};
};

// Marks this thread as running one library's code through `gate` for the guard's lifetime:
// no booting library meanwhile, and the crash record names the library's extension and
// `step`. Nests; restores the previous state on destruction.
class LibraryCall {
 public:
  LibraryCall(const void* image, const CallGate* gate, platform::crash::Step step) noexcept;
  ~LibraryCall();
  LibraryCall(const LibraryCall&) = delete;
  LibraryCall& operator=(const LibraryCall&) = delete;

  // How many calls through `gate` are under way on this thread.
  static uint32_t on_this_thread(const CallGate* gate) noexcept;
  const void* image() const noexcept { return image_; }

 private:
  friend class BootScope;
  const void* image_;
  const CallGate* gate_;
  const LibraryCall* outer_;
  const BootingLibrary* booting_;
  platform::crash::Scope record_;
  AwayFromLoop away_;
};

// Marks this thread as booting `library` for the scope's lifetime (null: not booting).
class BootScope {
 public:
  explicit BootScope(const BootingLibrary* library) noexcept;
  ~BootScope();
  BootScope(const BootScope&) = delete;
  BootScope& operator=(const BootScope&) = delete;

 private:
  const BootingLibrary* previous_;
  AwayFromLoop away_;
};

}  // namespace veldra::host_bus
