// The C entry points of the command hub and the log, and the HostApi table that carries
// them (together with the bus's) to native libraries.
#include "host_cmd/host_api.h"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <atomic>
#include <memory>
#include <new>

#include "host_bus/host_bus.h"
#include "host_bus/native_text.h"
#include "host_cmd/cmd_hub.h"
#include "log/log.h"
#include "registry/registry.h"

namespace veldra::host_cmd {
namespace {

using host_bus::NativeText;

// {"err":<message>} with JSON escaping.
std::string error_envelope(std::string_view message) {
  std::string literal;
  try {
    literal = nlohmann::json(message).dump();
  } catch (const nlohmann::json::exception&) {
    literal = R"("dispatch error")";
  }
  return fmt::format(R"({{"err":{}}})", literal);
}

std::string dispatch_envelope(const char* name, const char* args_json) {
  CmdHub* hub = process_hub();
  if (hub == nullptr) return R"({"err":"cmd bus not initialized"})";
  try {
    const NativeText n(name);
    const NativeText a(args_json);
    auto result = hub->dispatch_terminated(n.view(), a.c_str());
    if (result) return std::move(*result);
    return error_envelope(result.error());
  } catch (...) {
    // Nothing may unwind into the caller's C frames.
    return R"({"err":"cmd_dispatch_thunk panicked"})";
  }
}

// A string the caller releases with host_free.
char* host_string(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return nullptr;
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

// One table with the eid text it points to; held in a deque so addresses never move.
struct TableBlock {
  QuarnHostApiV2 api{};
  std::string eid;
};

// Deliberately never destroyed: libraries keep their table until the process ends,
// exit-time destructors included.
struct Tables {
  std::mutex mutex;
  std::deque<TableBlock> blocks;
  std::unordered_map<const QuarnHostApiV2*, const std::string*> v2;  // issued v2 tables
};
Tables& tables() {
  static auto& t = *new Tables();
  return t;
}

TableBlock& new_table(std::string_view eid) {
  Tables& t = tables();
  TableBlock& block = t.blocks.emplace_back();
  block.eid = eid.find('\0') == std::string_view::npos ? std::string(eid) : std::string();
  HostApi& api = block.api.v1;
  api.abi_version = QUARN_EXT_ABI_VERSION;
  api.eid = block.eid.c_str();
  api.log = &native_log;
  api.publish = &host_bus::native_publish;
  api.subscribe = &host_bus::native_subscribe;
  api.unsubscribe = &host_bus::native_unsubscribe;
  api.cmd_register = &native_register;
  api.cmd_unregister = &native_unregister;
  api.cmd_dispatch = &native_dispatch;
  api.free = &host_free;
  return block;
}

// A host string for `text`, or null when there is nowhere to put it.
void hand_out(char** out, std::string_view text) {
  if (out != nullptr) *out = host_string(text);
}

int32_t storage_read(const QuarnHostApiV2* api, const char* rel_path, char** text) noexcept {
  if (text == nullptr) return 1;
  *text = nullptr;
  try {
    auto eid = table_eid(api);
    if (!eid) {
      hand_out(text, "quarn.storage: not a host table");
      return 1;
    }
    const NativeText rel(rel_path);
    auto content = registry::read_extension_storage(*eid, rel.view());
    if (!content) {
      hand_out(text, content.error());
      return 1;
    }
    if (*content) {
      hand_out(text, **content);
      // A file holding a NUL cannot be handed out as one C string.
      if (*text == nullptr) {
        hand_out(text, "quarn.storage: the file holds a NUL character");
        return 1;
      }
    }
    return 0;
  } catch (...) {
    hand_out(text, "quarn.storage: internal failure");
    return 1;
  }
}

int32_t storage_write(const QuarnHostApiV2* api, const char* rel_path, const char* content,
                      char** error) noexcept {
  if (error != nullptr) *error = nullptr;
  try {
    auto eid = table_eid(api);
    if (!eid) {
      hand_out(error, "quarn.storage: not a host table");
      return 1;
    }
    const NativeText rel(rel_path);
    const NativeText text(content);
    if (auto written = registry::write_extension_storage(*eid, rel.view(), text.view());
        !written) {
      hand_out(error, written.error());
      return 1;
    }
    return 0;
  } catch (...) {
    hand_out(error, "quarn.storage: internal failure");
    return 1;
  }
}

std::atomic<MainThreadPoster> g_poster{nullptr};

// What a posted function carries to the main thread: run there as the library's own code.
struct Posted {
  QuarnMainThreadFn fn;
  void* user_data;
};

void run_posted(void* data) {
  std::unique_ptr<Posted> posted(static_cast<Posted*>(data));
  host_bus::LibraryCall call(host_bus::image_base(reinterpret_cast<const void*>(posted->fn)),
                             nullptr, platform::crash::Step::main_thread);
  posted->fn(posted->user_data);
}

int32_t main_thread_post(QuarnMainThreadFn fn, void* user_data) noexcept {
  const MainThreadPoster poster = g_poster.load(std::memory_order_acquire);
  if (poster == nullptr || fn == nullptr) return 1;
  auto* posted = new (std::nothrow) Posted{fn, user_data};
  if (posted == nullptr) return 1;
  if (!poster(&run_posted, posted)) {
    delete posted;
    return 1;
  }
  return 0;
}

constexpr QuarnStorageV1 kStorage{sizeof(QuarnStorageV1), &storage_read, &storage_write};
constexpr QuarnMainThreadV1 kMainThread{sizeof(QuarnMainThreadV1), &main_thread_post};
constexpr QuarnSyncV1 kSync{sizeof(QuarnSyncV1), &host_bus::native_unsubscribe_wait,
                            &native_unregister_wait};

}  // namespace

uint64_t native_register(const char* name, QuarnCmdHandler handler, void* user_data) noexcept {
  CmdHub* hub = process_hub();
  if (hub == nullptr || name == nullptr) return 0;
  const NativeText n(name);
  if (n.view().empty()) return 0;
  const QuarnCapFreeFn ext_free = BootContext::current();
  if (ext_free == nullptr) {
    log::warn(fmt::format(
        "host_cmd.register_native: name='{}' rejected \u2014 register called outside boot "
        "context (no ext_free available); do all cmd_register inside quarn_ext_boot",
        n.view()));
    return 0;
  }
  // A null handler could never be called; refuse it like a taken name, quietly.
  if (handler == nullptr) return 0;
  return hub->register_native(n.view(), handler, user_data, ext_free);
}

// The caller is told by where the call returns to (see calling_image): the same entry
// serves every library, so nothing else says which one is asking.
__attribute__((noinline)) void native_unregister(uint64_t reg_id) noexcept {
  const void* image = host_bus::calling_image(__builtin_return_address(0));
  if (CmdHub* hub = process_hub()) hub->unregister(reg_id, {.page = false, .image = image});
}

__attribute__((noinline)) void native_unregister_wait(uint64_t reg_id) noexcept {
  const void* image = host_bus::calling_image(__builtin_return_address(0));
  if (CmdHub* hub = process_hub()) hub->unregister_wait(reg_id, {.page = false, .image = image});
}

char* native_dispatch(const char* name, const char* args_json) noexcept {
  return host_string(dispatch_envelope(name, args_json));
}

void host_free(char* s) noexcept {
  std::free(s);
}

void native_log(uint8_t level, const char* message) noexcept {
  log::Level lvl = log::Level::info;
  if (level == 3) lvl = log::Level::warn;
  if (level == 4) lvl = log::Level::error;
  if (!log::enabled(lvl)) return;
  const NativeText m(message, "<null>");
  log::write(lvl, "app", fmt::format("[ext-native] {}", m.view()));
}

const HostApi* make_host_api(std::string_view eid) {
  std::lock_guard lock(tables().mutex);
  return &new_table(eid).api.v1;
}

const QuarnHostApiV2* make_host_api_v2(std::string_view eid) {
  Tables& t = tables();
  std::lock_guard lock(t.mutex);
  TableBlock& block = new_table(eid);
  block.api.size = sizeof(QuarnHostApiV2);
  block.api.get_service = &get_service;
  t.v2.emplace(&block.api, &block.eid);
  return &block.api;
}

std::optional<std::string> table_eid(const QuarnHostApiV2* api) {
  Tables& t = tables();
  std::lock_guard lock(t.mutex);
  auto it = t.v2.find(api);
  if (it == t.v2.end()) return std::nullopt;
  return *it->second;
}

void set_main_thread_poster(MainThreadPoster poster) {
  g_poster.store(poster, std::memory_order_release);
}

const void* get_service(const char* id, uint32_t version) noexcept {
  // Every service is at version 1; asking for a later version gets nothing.
  if (id == nullptr || version != 1) return nullptr;
  const std::string_view name(id);
  if (name == QUARN_SERVICE_STORAGE) return &kStorage;
  if (name == QUARN_SERVICE_SYNC) return &kSync;
  if (name == QUARN_SERVICE_MAIN_THREAD) {
    return g_poster.load(std::memory_order_acquire) != nullptr ? &kMainThread : nullptr;
  }
  return nullptr;
}

}  // namespace veldra::host_cmd
