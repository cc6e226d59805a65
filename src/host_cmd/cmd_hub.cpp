/*
 * Routes a named command to a native handler or to page script and returns the text it answers
 * with. Registration keeps two maps in step under one lock, name to handler and id to name. A
 * native handler runs on the dispatching thread behind its gate. A page handler gets an event with
 * a fresh request id, while the caller blocks on a channel until a reply, the loss of the page or
 * the time-out ends the wait. The handler lock and the pending lock are never held together, nor
 * is either held while a handler runs or an event is emitted.
 */
#include "host_cmd/cmd_hub.h"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "log/log.h"
#include "platform/paths.h"
#include "shell_api/shell.h"
#include "platform/result.h"

namespace veldra::host_cmd {

// One request's answer travels from cmd_reply to the waiting caller exactly once. The
// receiver gives up under the same lock the sender uses, so a reply racing the time-out is
// either delivered or told the receiver is gone, never lost in between.
class ReplyChannel {
 public:
  // False when the receiver has already given up.
  bool send(Result<std::string> envelope) {
    {
      std::lock_guard lock(mutex_);
      if (!receiver_alive_) return false;
      value_ = std::move(envelope);
    }
    // Notified after the lock is released, so the woken receiver does not run straight into a held
    // mutex. The sender's own reference keeps the channel alive if the receiver returns first.
    ready_.notify_one();
    return true;
  }

  // The predicate is tested before the first sleep, so a reply sent before this call is picked up
  // at once, and spurious wake-ups are ignored.
  std::optional<Result<std::string>> receive(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, timeout, [&] { return value_.has_value(); })) {
      // wait_for has taken the lock again here, so a sender either stored its value before the
      // last test or will see this flag.
      receiver_alive_ = false;
      return std::nullopt;
    }
    return std::move(value_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<Result<std::string>> value_;
  bool receiver_alive_ = true;
};

// The constructing thread is recorded as the one that delivers page replies; call_page refuses to
// wait on it.
CmdHub::CmdHub(Shell* shell, std::chrono::milliseconds reply_timeout)
    : shell_(shell), reply_timeout_(reply_timeout), command_thread_(std::this_thread::get_id()) {}

CmdHub::~CmdHub() = default;

// The first registration of a name wins; a later one gets 0 and leaves the existing handler
// untouched. `kind` only labels the log lines.
uint64_t CmdHub::insert(std::string_view name, Handler handler, std::string_view kind) {
  uint64_t id = 0;
  {
    std::unique_lock lock(handlers_mutex_);
    if (!handlers_.contains(name)) {
      // Taken under the lock, after the name check, so a refused registration uses no id.
      id = next_reg_id_.fetch_add(1, std::memory_order_relaxed);
      // Set before the handler is moved into its shared const form, after which it can't be
      // changed. drop_page_handlers needs it to find the matching `name_of_` entry.
      handler.reg_id = id;
      auto it = handlers_.emplace(std::string(name), std::make_shared<const Handler>(std::move(handler)))
                    .first;
      name_of_.emplace(id, it->first);
    }
  }
  // Logged after the handler lock is released: no path holds the hub and the log lock at once.
  if (id == 0) {
    log::warn(fmt::format("host_cmd.{}: name '{}' already registered; rejecting", kind, name));
  } else if (log::enabled(log::Level::trace)) {
    log::write(log::Level::trace, "app",
               fmt::format("host_cmd.{}: name='{}' reg_id={}", kind, name, id));
  }
  return id;
}

uint64_t CmdHub::register_js(std::string_view name) {
  // The empty handler has no native function, and that null is what marks a page handler
  // throughout the hub.
  return insert(name, {}, "register_js");
}

uint64_t CmdHub::register_native(std::string_view name, QuarnCmdHandler handler, void* user_data,
                                 QuarnCapFreeFn ext_free) {
  Handler entry;
  entry.native = handler;
  entry.user_data = user_data;
  entry.ext_free = ext_free;
  // The booting library is taken as owner only when it registers with its own free function.
  // Otherwise the owner is the image that holds `ext_free`, and no extension id is recorded.
  if (const host_bus::BootingLibrary* booting = host_bus::booting_library();
      booting != nullptr && booting->free == ext_free) {
    entry.owner = booting->image;
    entry.owner_eid = booting->eid;
  } else {
    entry.owner = host_bus::image_base(reinterpret_cast<const void*>(ext_free));
  }
  return insert(name, std::move(entry), "register_native");
}

namespace {

std::string describe_owner(bool page, std::string_view eid) {
  if (page) return "page script";
  if (eid.empty()) return "a native library";
  return fmt::format("the native library of {}", eid);
}

}  // namespace

// Takes the handler out only for its owner: page script may remove page handlers, and native code
// only those whose owner is its own image. An unknown id and a refusal both give null, so
// unregister_wait then has nothing to wait for.
std::shared_ptr<host_bus::CallGate> CmdHub::remove(uint64_t reg_id, const Caller& caller) {
  if (reg_id == 0) return nullptr;
  Entry refused;
  std::string name;
  {
    std::unique_lock lock(handlers_mutex_);
    auto id = name_of_.find(reg_id);
    if (id == name_of_.end()) return nullptr;
    auto it = handlers_.find(id->second);
    if (it == handlers_.end()) return nullptr;
    const Handler& handler = *it->second;
    const bool page_owned = handler.native == nullptr;
    const bool owner = caller.page ? page_owned : (!page_owned && caller.image == handler.owner);
    if (owner) {
      // Moved out before the erase, so the handler and its gate outlive the map entry.
      Entry removed = std::move(it->second);
      handlers_.erase(it);
      name_of_.erase(id);
      lock.unlock();
      // A dispatch may have looked this handler up already; the closed gate makes its enter() fail
      // in call_native.
      removed->gate->close();
      return removed->gate;
    }
    // Copied so that the warning can be written after the lock is released, even if the owner
    // removes the handler meanwhile.
    refused = it->second;
    name = it->first;
  }
  log::warn(fmt::format(
      "host_cmd.unregister: reg_id={} ('{}') belongs to {}; refused for {}", reg_id, name,
      describe_owner(refused->native == nullptr, refused->owner_eid),
      caller.page ? "page script" : "another native caller"));
  return nullptr;
}

void CmdHub::unregister(uint64_t reg_id, const Caller& caller) {
  remove(reg_id, caller);
}

void CmdHub::unregister_wait(uint64_t reg_id, const Caller& caller) {
  // Calls on this thread are allowed for, so a handler can unregister itself without waiting for
  // its own return.
  if (auto gate = remove(reg_id, caller))
    gate->wait_idle(host_bus::LibraryCall::on_this_thread(gate.get()));
}

Result<CmdHub::Entry> CmdHub::find(std::string_view name,
                                                       size_t args_bytes) const {
  Entry handler;
  {
    std::shared_lock lock(handlers_mutex_);
    auto it = handlers_.find(name);
    if (it == handlers_.end())
      return std::unexpected(fmt::format("no handler registered for '{}'", name));
    // The shared reference keeps the handler valid for the caller even when it is unregistered
    // right after the lock is released.
    handler = it->second;
  }
  if (log::enabled(log::Level::trace)) {
    log::write(log::Level::trace, "app",
               fmt::format("host_cmd.dispatch: name='{}' args_bytes={}", name, args_bytes));
  }
  return handler;
}

Result<std::string> CmdHub::dispatch(std::string_view name, std::string_view args) {
  auto handler = find(name, args.size());
  if (!handler) return std::unexpected(std::move(handler.error()));
  // Page handlers branch off before the NUL check, because their arguments travel with a length
  // and need no terminator.
  if ((*handler)->native == nullptr) return call_page(name, args);
  // The handler needs NUL-terminated text: one inside would cut it short.
  if (args.find('\0') != std::string_view::npos) return std::unexpected("args_json contains NUL");
  const std::string owned(args);
  return call_native(name, **handler, owned.c_str());
}

Result<std::string> CmdHub::dispatch_terminated(std::string_view name, const char* args) {
  // The view ends at the first NUL, so the text can't hold one inside and is passed on without a
  // check or a copy.
  const std::string_view view(args);
  auto handler = find(name, view.size());
  if (!handler) return std::unexpected(std::move(handler.error()));
  if ((*handler)->native == nullptr) return call_page(name, view);
  return call_native(name, **handler, args);
}

// The gate stays entered from before the handler runs until its reply has been freed, so
// unregister_wait covers both calls into the library.
Result<std::string> CmdHub::call_native(std::string_view name, const Handler& handler,
                                   const char* args) const {
  // Unregistered since the lookup: answered as if it had already been gone.
  if (!handler.gate->enter())
    return std::unexpected(fmt::format("no handler registered for '{}'", name));
  char* reply;
  {
    host_bus::LibraryCall call(handler.owner, handler.gate.get(),
                               platform::crash::Step::command_handler);
    reply = handler.native(args, handler.user_data);
  }
  if (reply == nullptr) {
    // Each way out after enter() has to leave the gate, or a waiting unregister would never
    // return. A null reply leaves nothing to free.
    handler.gate->leave();
    return std::unexpected(fmt::format("handler for '{}' returned null", name));
  }
  // Copied first, because the buffer must go back to the library's own free function.
  std::string text(reply);
  {
    // Freeing runs library code too, so it gets its own guard; the copy above ran outside both.
    host_bus::LibraryCall call(handler.owner, handler.gate.get(),
                               platform::crash::Step::command_handler);
    handler.ext_free(reply);
  }
  handler.gate->leave();
  // This goes back as an ordinary reply whose text carries the error, not as a failed Result. Only
  // the host's copy is read here, so the gate is already free.
  if (!platform::is_valid_utf8(text)) return std::string(R"({"err":"handler reply not UTF-8"})");
  return text;
}

Result<std::string> CmdHub::call_page(std::string_view name, std::string_view args) {
  if (shell_ == nullptr) return std::unexpected("cmd hub app not wired (boot too early?)");
  // Waiting here would block the very thread that has to deliver the answer, and the call could
  // end only at the time-out.
  if (std::this_thread::get_id() == command_thread_.load()) {
    return std::unexpected(fmt::format(
        "JS handler for '{}' cannot be awaited on the main thread: its cmd_reply is delivered "
        "there (dispatch from a thread of your own)",
        name));
  }
  const uint64_t request_id = next_request_id_.fetch_add(1, std::memory_order_relaxed);
  auto channel = std::make_shared<ReplyChannel>();
  {
    // Entered before the event is emitted, since a quick reply would otherwise find no such
    // request and be turned away.
    std::lock_guard lock(pending_mutex_);
    pending_.emplace(request_id, channel);
  }
  if (log::enabled(log::Level::trace)) {
    log::write(log::Level::trace, "app",
               fmt::format("host_cmd.dispatch_js: emit cmd-request name='{}' request_id={}", name,
                           request_id));
  }
  nlohmann::ordered_json request;
  request["requestId"] = request_id;
  request["name"] = name;
  // The arguments go in as one JSON string, not as parsed JSON, so malformed text reaches the page
  // unchanged.
  request["argsJson"] = args;
  shell_->emit(kCmdRequestEvent, request);

  if (auto envelope = channel->receive(reply_timeout_)) return std::move(*envelope);
  // Only the time-out has to clean up: reply() and drop_page_handlers take the entry out before
  // they send. If one of them got there first, the erase does nothing.
  drop_pending(request_id);
  return std::unexpected(
      fmt::format("JS handler for '{}' timed out after {}", name, format_duration(reply_timeout_)));
}

size_t CmdHub::drop_page_handlers(std::string_view reason) {
  size_t dropped = 0;
  {
    std::unique_lock lock(handlers_mutex_);
    for (auto it = handlers_.begin(); it != handlers_.end();) {
      if (it->second->native == nullptr) {
        // The id entry goes first, while the iterator still points at the handler that holds the
        // id.
        name_of_.erase(it->second->reg_id);
        it = handlers_.erase(it);
        ++dropped;
      } else {
        ++it;
      }
    }
  }
  // The page that would have answered is gone: its callers are told now, not at the time-out.
  std::unordered_map<uint64_t, std::shared_ptr<ReplyChannel>> waiting;
  {
    std::lock_guard lock(pending_mutex_);
    // Taking the whole map lets the answers go out without the lock. A late reply to one of these
    // requests then finds no entry and gets an error.
    waiting.swap(pending_);
  }
  // The reason becomes the error that each waiting call_page returns.
  for (auto& [id, channel] : waiting) channel->send(std::unexpected(std::string(reason)));
  if (dropped || !waiting.empty()) {
    log::info(fmt::format("host_cmd: {}: dropped {} page handler(s), failed {} waiting call(s)",
                          reason, dropped, waiting.size()));
  }
  return dropped;
}

void CmdHub::drop_pending(uint64_t request_id) {
  std::lock_guard lock(pending_mutex_);
  pending_.erase(request_id);
}

Result<> CmdHub::reply(uint64_t request_id, std::string envelope) {
  std::shared_ptr<ReplyChannel> channel;
  {
    std::lock_guard lock(pending_mutex_);
    // Taking the entry out lets just one reply through; a second one for the same id is answered
    // as unknown.
    auto node = pending_.extract(request_id);
    if (node) channel = std::move(node.mapped());
  }
  if (!channel) {
    return std::unexpected(fmt::format("unknown request_id {} (already timed out?)", request_id));
  }
  // Fails in the short gap where the caller has given up but has not yet removed its entry.
  if (!channel->send(std::move(envelope))) {
    return std::unexpected(fmt::format("receiver for request_id {} dropped", request_id));
  }
  return {};
}

// Gives 250 as "250ms", 30000 as "30s" and 1500 as "1.5s".
std::string format_duration(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  // Padding to three digits keeps leading zeros: 1050 gives "050", trimmed to "05", so "1.05s".
  // The trimming stops because the remainder is not zero here.
  std::string fraction = fmt::format("{:03}", ms % 1000);
  while (fraction.back() == '0') fraction.pop_back();
  return fmt::format("{}.{}s", ms / 1000, fraction);
}

namespace {

std::atomic<CmdHub*> g_hub{nullptr};

// Every hub ever published stays alive until the process ends (see host_bus.cpp).
void keep_alive(std::shared_ptr<CmdHub> hub) {
  static std::mutex mutex;
  static auto& kept = *new std::vector<std::shared_ptr<CmdHub>>();
  std::lock_guard lock(mutex);
  kept.push_back(std::move(hub));
}

}  // namespace

// Kept alive before it is published, so a pointer from process_hub() stays valid after another hub
// replaces it.
void set_process_hub(std::shared_ptr<CmdHub> hub) {
  CmdHub* raw = hub.get();
  if (hub) keep_alive(std::move(hub));
  g_hub.store(raw, std::memory_order_release);
}

CmdHub* process_hub() {
  return g_hub.load(std::memory_order_acquire);
}

// `scope_` holds a pointer to `library_`, so the context must stay in place while it lives. With a
// null `ext_free` the thread counts as not booting, and registrations find no booting library.
BootContext::BootContext(QuarnCapFreeFn ext_free, std::string_view eid)
    : library_{ext_free, host_bus::image_base(reinterpret_cast<const void*>(ext_free)),
               std::string(eid)},
      scope_(ext_free != nullptr ? &library_ : nullptr),
      record_(platform::crash::extension_of_image(library_.image), platform::crash::Step::boot) {}

// Null when no library is booting on this thread, which includes the time inside a callback run
// during a boot.
QuarnCapFreeFn BootContext::current() {
  const host_bus::BootingLibrary* booting = host_bus::booting_library();
  return booting != nullptr ? booting->free : nullptr;
}

}  // namespace veldra::host_cmd
