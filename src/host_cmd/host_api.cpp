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

#include "host_bus/host_bus.h"
#include "host_bus/native_text.h"
#include "host_cmd/cmd_hub.h"
#include "log/log.h"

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
  HostApi api{};
  std::string eid;
};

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

void native_unregister(uint64_t reg_id) noexcept {
  if (CmdHub* hub = process_hub()) hub->unregister(reg_id);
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
  // Deliberately never destroyed: libraries keep their table until the process ends,
  // exit-time destructors included.
  static std::mutex mutex;
  static auto& tables = *new std::deque<TableBlock>();
  std::lock_guard lock(mutex);
  TableBlock& block = tables.emplace_back();
  block.eid = eid.find('\0') == std::string_view::npos ? std::string(eid) : std::string();
  block.api.abi_version = QUARN_EXT_ABI_VERSION;
  block.api.eid = block.eid.c_str();
  block.api.log = &native_log;
  block.api.publish = &host_bus::native_publish;
  block.api.subscribe = &host_bus::native_subscribe;
  block.api.unsubscribe = &host_bus::native_unsubscribe;
  block.api.cmd_register = &native_register;
  block.api.cmd_unregister = &native_unregister;
  block.api.cmd_dispatch = &native_dispatch;
  block.api.free = &host_free;
  return &block.api;
}

}  // namespace veldra::host_cmd
