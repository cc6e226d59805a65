#pragma once
// The host command hub: a process-wide table of named commands that any party can call and
// any party can implement. A native library registers handlers while it boots; page script
// registers with `cmd_register_js` and is reached through the page event
// "quarn-cmd-request", answering with `cmd_reply` within the reply time-out.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "host_bus/host_bus.h"
#include "platform/result.h"

namespace veldra {
class Shell;
}

namespace veldra::host_cmd {

inline constexpr std::string_view kCmdRequestEvent = "quarn-cmd-request";
inline constexpr std::chrono::milliseconds kReplyTimeout = std::chrono::seconds(30);


// The one-shot channel a page-script call waits on; defined in cmd_hub.cpp.
class ReplyChannel;

class CmdHub {
 public:
  // `shell` emits page events; null means page-script handlers cannot be reached. The
  // constructing thread is taken as the one that delivers page-script commands (the main
  // thread: start-up builds the hub there); see dispatch().
  explicit CmdHub(Shell* shell, std::chrono::milliseconds reply_timeout = kReplyTimeout);
  ~CmdHub();
  CmdHub(const CmdHub&) = delete;
  CmdHub& operator=(const CmdHub&) = delete;

  // A registration id from the counter shared by both kinds, or 0 (and a warning) when the
  // name already has a handler of either kind.
  uint64_t register_js(std::string_view name);
  uint64_t register_native(std::string_view name, QuarnCmdHandler handler, void* user_data,
                           QuarnCapFreeFn ext_free);
  // Who asks to remove a registration: page script, or native code of one image.
  struct Caller {
    bool page = false;
    const void* image = nullptr;
  };
  // Removes the handler with that id when `caller` owns it (page script its own
  // registrations, a library those made during its boot); anyone else is refused with a
  // warning. 0 and unknown ids are ignored. Once this returns no new call of the handler
  // starts; calls already under way may still run.
  void unregister(uint64_t reg_id, const Caller& caller);
  // The same, then waits until the handler's calls under way on other threads have
  // returned (never for one on this thread).
  void unregister_wait(uint64_t reg_id, const Caller& caller);

  // Calls the handler registered under `name`. A native handler runs on this thread; a
  // page-script handler is sent "quarn-cmd-request" and awaited until its cmd_reply or the
  // time-out. The page's cmd_reply is delivered on the command thread, so a call for a
  // page-script handler made ON that thread could never be answered: it fails at once.
  // No hub lock is held while a handler runs or an event is emitted.
  // A reply envelope on success, else the failure message.
  Result<std::string> dispatch(std::string_view name, std::string_view args);
  // The same for arguments already NUL-terminated (native callers): saves a copy.
  Result<std::string> dispatch_terminated(std::string_view name, const char* args);
  // Completes a waiting page-script call with `envelope`, passed on unchecked.
  Result<> reply(uint64_t request_id, std::string envelope);

  // The page went away (reloaded, or its process ended): every page-script handler is
  // removed and every call waiting on one fails with `reason`. Answers how many handlers
  // were removed.
  size_t drop_page_handlers(std::string_view reason);

  // Test seam: the thread that delivers page-script commands.
  void set_command_thread(std::thread::id id) { command_thread_.store(id); }

 private:
  struct Handler {
    QuarnCmdHandler native = nullptr;  // null: a page-script handler
    void* user_data = nullptr;
    QuarnCapFreeFn ext_free = nullptr;
    uint64_t reg_id = 0;
    const void* owner = nullptr;  // the registering library's image (native)
    std::string owner_eid;        // for messages
    std::shared_ptr<host_bus::CallGate> gate = std::make_shared<host_bus::CallGate>();
  };
  using Entry = std::shared_ptr<const Handler>;
  using Table = std::unordered_map<std::string, Entry, host_bus::SubjectHash, std::equal_to<>>;

  uint64_t insert(std::string_view name, Handler handler, std::string_view kind);
  // Looks the name up; shares the entry so that no lock is held once it returns.
  Result<Entry> find(std::string_view name, size_t args_bytes) const;
  // Takes the entry out when `caller` owns it and closes its gate.
  std::shared_ptr<host_bus::CallGate> remove(uint64_t reg_id, const Caller& caller);
  Result<std::string> call_native(std::string_view name, const Handler& handler, const char* args) const;
  Result<std::string> call_page(std::string_view name, std::string_view args);
  void drop_pending(uint64_t request_id);

  Shell* const shell_;
  const std::chrono::milliseconds reply_timeout_;
  std::atomic<std::thread::id> command_thread_;

  mutable std::shared_mutex handlers_mutex_;
  Table handlers_;
  std::unordered_map<uint64_t, std::string> name_of_;  // reg_id -> name
  std::atomic<uint64_t> next_reg_id_{1};

  std::mutex pending_mutex_;
  std::unordered_map<uint64_t, std::shared_ptr<ReplyChannel>> pending_;
  std::atomic<uint64_t> next_request_id_{1};
};

// A duration as the time-out message writes it: "30s", "1.5s", "250ms".
std::string format_duration(std::chrono::milliseconds d);

// The process-wide hub reached by the C entry points and the page-script commands. Like
// the bus, a hub once published is never destroyed.
void set_process_hub(std::shared_ptr<CmdHub> hub);
CmdHub* process_hub();

// The per-thread boot context: the library whose quarn_ext_boot runs on this thread, known
// by its free function (the library is the image holding it). Native registration is
// accepted only while it is set; the handler is stored with that free function and owned by
// that library. The host clears it while it runs any library code (see LibraryCall).
// Restores the previous value on destruction; null sets no context.
class BootContext {
 public:
  explicit BootContext(QuarnCapFreeFn ext_free, std::string_view eid = {});
  ~BootContext() = default;
  BootContext(const BootContext&) = delete;
  BootContext& operator=(const BootContext&) = delete;

  static QuarnCapFreeFn current();

 private:
  host_bus::BootingLibrary library_;
  host_bus::BootScope scope_;
  platform::crash::Scope record_;
};

// The HostApi entries (C calling convention, any thread, never unwinding into C).
uint64_t native_register(const char* name, QuarnCmdHandler handler, void* user_data) noexcept;
void native_unregister(uint64_t reg_id) noexcept;
void native_unregister_wait(uint64_t reg_id) noexcept;
// A host-allocated envelope released with host_free; null only if the text holds a NUL.
char* native_dispatch(const char* name, const char* args_json) noexcept;
void host_free(char* s) noexcept;
void native_log(uint8_t level, const char* message) noexcept;


}  // namespace veldra::host_cmd
