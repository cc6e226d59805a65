/*
 * Turns capability declarations into loaded libraries and runs their code. The declarations of
 * enabled extensions go through load_all, which keeps what load_one accepts in one map keyed by
 * capability id. Boot, invoke and halt copy shared entries out of that map under the lock and call
 * the library only after releasing it. The order is load, boot, invoke, with halt left to the
 * destructor. A reply is memory of the library: it is copied, given back through the library's own
 * free function and only then checked as UTF-8.
 */
#include "caphost/caphost.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "host_bus/native_context.h"
#include "host_cmd/cmd_hub.h"
#include "host_cmd/host_api.h"
#include "log/log.h"
#include "platform/dynamic_library.h"
#include "platform/paths.h"
#include "registry/registry.h"
#include "platform/result.h"

namespace veldra::caphost {

std::vector<CapabilityDecl> collect_declarations(const Registry& registry,
                                                 const std::vector<std::string>& enabled) {
  std::vector<CapabilityDecl> decls, disabled;
  registry.read([&](const std::vector<registry::ExtensionRecord>& records) {
    for (const auto& record : records) {
      const bool on = std::find(enabled.begin(), enabled.end(), record.eid) != enabled.end();
      for (const auto& cap : record.capabilities)
        (on ? decls : disabled).push_back({record.eid, cap.id, cap.lib_path, cap.abi, record.version});
    }
  });
  // Logged after the registry lock is released.
  for (const auto& decl : disabled) {
    log::info(fmt::format(
        "caphost: skip capability `{}` (eid {}): extension is disabled; {} is not loaded",
        decl.id, decl.eid, platform::display(decl.lib_path)));
  }
  return decls;
}

// Walks the bytes one sequence at a time: the first byte fixes the width and the range of the
// second byte, and later bytes need only be 80 to BF. Indexes in the messages point at the
// sequence's first byte, not at the wrong one.
std::optional<std::string> utf8_error(std::string_view bytes) {
  const size_t n = bytes.size();
  auto at = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  auto continuation = [](unsigned char c) { return c >= 0x80 && c <= 0xBF; };
  size_t i = 0;
  while (i < n) {
    const unsigned char first = at(i);
    if (first < 0x80) {
      ++i;
      continue;
    }
    const size_t start = i;
    auto invalid = [&](size_t len) {
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, start);
    };
    auto incomplete = [&] {
      return fmt::format("incomplete utf-8 byte sequence from index {}", start);
    };
    size_t width = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 are left out because they could only start overlong forms of ASCII, and F5 and
    // above would pass U+10FFFF. Those bytes, and a continuation byte with no lead, end in
    // invalid(1).
    if (first >= 0xC2 && first <= 0xDF) {
      width = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
      width = 3;
      // E0 followed by less than A0 would be an overlong form, and ED followed by more than 9F a
      // surrogate (U+D800 to U+DFFF).
      if (first == 0xE0) lo = 0xA0;
      if (first == 0xED) hi = 0x9F;
    } else if (first >= 0xF0 && first <= 0xF4) {
      width = 4;
      // F0 followed by less than 90 would be overlong, and F4 followed by more than 8F would lie
      // above U+10FFFF.
      if (first == 0xF0) lo = 0x90;
      if (first == 0xF4) hi = 0x8F;
    } else {
      return invalid(1);
    }
    // The sequence is cut short only when the bytes run out before a wrong byte shows up.
    for (size_t k = 1; k < width; ++k) {
      // E2 82 at the end of the text runs out at k = 2 and is incomplete from its start. E2 82 41
      // has a wrong byte at k = 2, so it is reported as an invalid sequence of 2 bytes.
      if (start + k >= n) return incomplete();
      const unsigned char c = at(start + k);
      const bool ok = k == 1 ? (c >= lo && c <= hi) : continuation(c);
      if (!ok) return invalid(k);
    }
    i = start + width;
  }
  return std::nullopt;
}

namespace {

template <class Fn>
Fn symbol(void* module, const char* name) {
  // The cast is unchecked: Fn has to be the exact type the library defines the symbol with.
  // Callers test the result for null before they use it.
  return reinterpret_cast<Fn>(platform::library_symbol(platform::LibraryHandle{module}, name));
}

// Why a capability was refused, and whether its library was opened first: then its
// constructors have run, so its code may have done things although it answers nothing.
struct Refusal {
  std::string reason;
  bool opened = true;
  Refusal(std::string r, bool o = true) : reason(std::move(r)), opened(o) {}
  // Lets load_one return a plain literal as the reason. Those literals are used only after the
  // library was opened, so `opened` keeps its default of true.
  Refusal(const char* r) : reason(r) {}
};

// Steps that reject a capability answer its reason; lifecycle problems only warn.
std::expected<LoadedCapability, Refusal> load_one(const CapabilityDecl& decl, uint32_t speaks) {
  const std::string path = platform::display(decl.lib_path);
  // The library's constructors and version queries are its code: the record names it.
  const uint16_t ext = platform::crash::register_extension(decl.eid, decl.version);
  if (ext == 0 && platform::crash::recording()) {
    log::warn(fmt::format("caphost: eid {} cannot be kept in the crash record; crashes in its "
                          "code are not put down to it",
                          decl.eid));
  }
  // Lives until the function returns, so it covers the library's constructors as well as both
  // version queries below.
  platform::crash::Scope record(ext, platform::crash::Step::load);
  // Never closed: a library stays loaded until the process ends, even when rejected.
  auto loaded = platform::load_library(decl.lib_path);
  if (!loaded) {
    return std::unexpected(Refusal(
        fmt::format("{} failed for {} ({})", platform::kLibraryLoader, path,
                    platform::to_valid_utf8(loaded.error())),
        false));
  }
  void* module = loaded->native;
  LoadedCapability cap;
  cap.eid = decl.eid;
  cap.module = module;
  auto abi_version = symbol<QuarnCapAbiVersionFn>(module, "quarn_cap_abi_version");
  if (abi_version == nullptr) return std::unexpected("missing export `quarn_cap_abi_version`");
  cap.invoke = symbol<QuarnCapInvokeFn>(module, "quarn_cap_invoke");
  if (cap.invoke == nullptr) return std::unexpected("missing export `quarn_cap_invoke`");
  cap.free = symbol<QuarnCapFreeFn>(module, "quarn_cap_free");
  if (cap.free == nullptr) return std::unexpected("missing export `quarn_cap_free`");
  // The address of any function in the library would lead to its image; `free` is known to be
  // non-null here. The image is bound before abi_version(), the first exported function this host
  // calls.
  cap.image = host_bus::image_base(reinterpret_cast<const void*>(cap.free));
  platform::crash::bind_image(ext, cap.image);
  // The versions must be equal, not merely compatible: a library reporting 2 is refused when the
  // manifest declares 1, and also the other way round.
  const uint32_t reported = abi_version();
  if (reported != decl.abi) {
    return std::unexpected(
        fmt::format("ABI mismatch: lib reports {}, manifest declares {}", reported, decl.abi));
  }

  auto boot = symbol<QuarnExtBootFn>(module, "quarn_ext_boot");
  auto halt = symbol<QuarnExtHaltFn>(module, "quarn_ext_halt");
  auto ext_abi = symbol<QuarnExtAbiVersionFn>(module, "quarn_ext_abi_version");
  // Counts the version-1 lifecycle exports: 0 means no lifecycle and is no problem, 3 is a full
  // set, 1 or 2 earns a warning. quarn_ext_boot_v2 is not counted, so a library exporting it alone
  // has no lifecycle.
  const int found = (boot != nullptr) + (halt != nullptr) + (ext_abi != nullptr);
  if (found == 3) {
    const uint32_t lib = ext_abi();
    // On a mismatch boot and halt stay null, which makes lifecycle() false. The capability is
    // still accepted and answers invoke.
    if (lib == QUARN_EXT_ABI_VERSION) {
      cap.boot = boot;
      cap.halt = halt;
      cap.boot_v2 = symbol<QuarnExtBootV2Fn>(module, "quarn_ext_boot_v2");
    } else {
      log::warn(fmt::format(
          "caphost: cap `{}` (eid {}) ext_abi mismatch (lib={}, host={}); skipping lifecycle",
          decl.id, decl.eid, lib, QUARN_EXT_ABI_VERSION));
    }
  } else if (found > 0) {
    log::warn(fmt::format(
        "caphost: cap `{}` (eid {}) has only partial QUARN_EXT_ABI v1 symbols; skipping lifecycle",
        decl.id, decl.eid));
  }
  const char* lifecycle = "none";
  // Names the boot function that boot_all will pick, so this condition and the one there must stay
  // the same.
  if (cap.lifecycle()) lifecycle = cap.boot_v2 != nullptr && speaks >= 2 ? "v2" : "v1";
  log::info(fmt::format("caphost: loaded capability `{}` (eid {}) from {} (ext_abi={})", decl.id,
                        decl.eid, path, lifecycle));
  return cap;
}

}  // namespace
}  // namespace veldra::caphost

namespace veldra {

using caphost::CapabilityDecl;
using caphost::LoadedCapability;

CapHost::~CapHost() {
  // Runs while the map and the mutex still exist, since members are destroyed only after this
  // body.
  halt_all();
}

void CapHost::load_all(const std::vector<CapabilityDecl>& decls) {
  // Only start-up writes the map, before anything else can see this host. The libraries'
  // version queries run while loading: they must not call back into the host.
  std::unique_lock lock(mutex_);
  for (const auto& decl : decls) {
    auto cap = caphost::load_one(decl, speaks_);
    // `opened` decides the wording: false means the library never got loaded, true that its
    // constructors have already run in this process although the capability is refused.
    if (!cap && !cap.error().opened) {
      log::warn(fmt::format("caphost: skip capability `{}` (eid {}): {}", decl.id, decl.eid,
                            cap.error().reason));
      continue;
    }
    if (!cap) {
      log::warn(fmt::format("caphost: capability `{}` (eid {}) loaded but refused: {}", decl.id,
                            decl.eid, cap.error().reason));
      continue;
    }
    auto entry = std::make_shared<const LoadedCapability>(std::move(*cap));
    // `entry` is passed as a copy and is therefore still usable when the id is taken. If eids a
    // and b both declare `x`, in that order, the warning reads a's eid from the map before b's
    // entry overwrites it.
    auto [it, inserted] = caps_.try_emplace(decl.id, entry);
    if (!inserted) {
      log::warn(fmt::format(
          "caphost: cap `{}` (eid {}) replaces the one declared by eid {}; that one is not "
          "booted and answers no calls",
          decl.id, decl.eid, it->second->eid));
      it->second = std::move(entry);
    }
  }
}

std::vector<std::pair<std::string, CapHost::Entry>> CapHost::entries() const {
  // The snapshot lets callers run library code without the lock, and its shared pointers keep the
  // entries alive meanwhile. It follows the map's order, so both boot and halt go by capability id
  // and not by declaration order.
  std::shared_lock lock(mutex_);
  return {caps_.begin(), caps_.end()};
}

void CapHost::boot_all() {
  for (const auto& [id, cap] : entries()) {
    if (!cap->lifecycle()) continue;
    int32_t result;
    {
      // The inner braces end this context as soon as boot returns, before the result is logged.
      host_cmd::BootContext context(cap->free, cap->eid);
      if (cap->boot_v2 != nullptr && speaks_ >= 2) {
        result = cap->boot_v2(host_cmd::make_host_api_v2(cap->eid));
      } else {
        result = cap->boot(host_cmd::make_host_api(cap->eid));
      }
    }
    // A non-zero result is only logged: the entry stays in the map, goes on answering invoke and
    // is still halted at the end.
    if (result == 0) {
      log::info(fmt::format("caphost: boot OK for `{}` (eid {})", id, cap->eid));
    } else {
      log::warn(fmt::format("caphost: boot returned {} for `{}` (eid {})", result, id, cap->eid));
    }
  }
}

void CapHost::halt_all() {
  for (const auto& [id, cap] : entries()) {
    if (!cap->lifecycle()) continue;
    host_bus::LibraryCall call(cap->image, nullptr, platform::crash::Step::halt);
    cap->halt();
  }
}

bool CapHost::contains(std::string_view cap_id) const {
  std::shared_lock lock(mutex_);
  return caps_.contains(cap_id);
}

Result<std::string> CapHost::invoke(std::string_view cap_id,
                                                        std::string_view cmd,
                                                        std::string_view args) const {
  if (log::enabled(log::Level::trace)) {
    log::write(log::Level::trace, "app",
               fmt::format("caphost.invoke: cap=`{}` cmd=`{}` args={}B", cap_id, cmd, args.size()));
  }
  Entry cap;
  {
    std::shared_lock lock(mutex_);
    auto it = caps_.find(cap_id);
    if (it != caps_.end()) cap = it->second;
  }
  if (!cap) return std::unexpected(fmt::format("capability `{}` is not registered", cap_id));
  // The library receives C strings, which end at the first NUL: `run\0x` would reach it as `run`.
  // Such input is refused instead of being cut short.
  if (cmd.find('\0') != std::string_view::npos) return std::unexpected("cmd contains NUL");
  if (args.find('\0') != std::string_view::npos) return std::unexpected("args_json contains NUL");
  const std::string c(cmd);
  const std::string a(args);

  // The library's code runs without the boot context of whatever called in.
  host_bus::LibraryCall call(cap->image, nullptr, platform::crash::Step::invoke);
  char* reply = cap->invoke(c.c_str(), a.c_str());
  if (reply == nullptr) {
    return std::unexpected(
        fmt::format("capability `{}` returned null (alloc failure / hard panic)", cap_id));
  }
  // Copied before the library frees its buffer, and freed before the check below so that the error
  // return does not leak it. The memory goes back through the library's own function because its
  // allocator may differ from the host's. `call` is still in scope, so the free also counts as
  // library code.
  std::string text(reply);
  cap->free(reply);
  if (auto why = caphost::utf8_error(text)) {
    return std::unexpected(fmt::format("capability `{}` returned invalid UTF-8: {}", cap_id, *why));
  }
  return text;
}

}  // namespace veldra
