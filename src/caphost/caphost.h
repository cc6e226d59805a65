#pragma once
// The capability host: loads the native capability libraries that installed extensions
// declare, checks their calling interface, boots those with a lifecycle, routes
// `capability_invoke` to them and halts them when it is destroyed. Libraries are never
// unloaded while the process runs.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#define QUARN_HOST
#include "quarn/quarn_ext.h"
#include "platform/result.h"

namespace veldra {
class Registry;
}  // namespace veldra

namespace veldra::caphost {

// One capability declaration, as discovery resolved it.
struct CapabilityDecl {
  std::string eid;
  std::string id;
  std::filesystem::path lib_path;
  uint32_t abi = 0;
  std::string version = {};  // the extension's, for the crash record
};

// Every declaration of the records whose eid is in `enabled`, in registry order and within
// a record in manifest order. Each declaration of any other record is logged as skipped
// because its extension is disabled: its library is never loaded.
std::vector<CapabilityDecl> collect_declarations(const Registry& registry,
                                                 const std::vector<std::string>& enabled);

struct LoadedCapability {
  std::string eid;
  QuarnCapInvokeFn invoke = nullptr;
  QuarnCapFreeFn free = nullptr;
  // The library's handle; kept only to document that it stays loaded (never closed).
  void* module = nullptr;
  // The image the library is loaded at: whose code the host runs when it calls in.
  const void* image = nullptr;
  // Both set (lifecycle on) or both null.
  QuarnExtBootFn boot = nullptr;
  QuarnExtHaltFn halt = nullptr;
  // Exported by version-2 libraries (lifecycle on only).
  QuarnExtBootV2Fn boot_v2 = nullptr;

  bool lifecycle() const { return boot != nullptr && halt != nullptr; }
};

// Why a byte string is not UTF-8, worded as "invalid utf-8 sequence of <n> bytes from index
// <i>" or "incomplete utf-8 byte sequence from index <i>"; none when it is valid.
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace veldra::caphost

namespace veldra {

class CapHost {
 public:
  // The newest lifecycle version this host speaks.
  static constexpr uint32_t kHostVersion = 2;
  // `speaks` below kHostVersion makes the host behave as an older one would (version 1:
  // quarn_ext_boot_v2 is never called), for trying libraries against older hosts.
  explicit CapHost(uint32_t speaks = kHostVersion) : speaks_(speaks) {}
  // Halts every capability with a lifecycle, once each.
  ~CapHost();
  CapHost(const CapHost&) = delete;
  CapHost& operator=(const CapHost&) = delete;

  // Loads each declaration in order; problems are logged per capability and skip only it.
  // A later declaration of the same capability id replaces the earlier entry.
  void load_all(const std::vector<caphost::CapabilityDecl>& decls);
  // Boots every capability with a lifecycle on this thread, each with a new HostApi table
  // (QuarnHostApiV2 and quarn_ext_boot_v2 for version-2 libraries) and this thread's boot
  // context set to its library. Runs without any lock held.
  void boot_all();

  // The library's reply text, or the failure message. Runs the library on this thread with
  // no lock held, so invocations from several threads may be in flight at once.
  [[nodiscard]] Result<std::string> invoke(std::string_view cap_id,
                                                               std::string_view cmd,
                                                               std::string_view args) const;

  bool contains(std::string_view cap_id) const;

 private:
  using Entry = std::shared_ptr<const caphost::LoadedCapability>;
  std::vector<std::pair<std::string, Entry>> entries() const;
  void halt_all();

  const uint32_t speaks_;
  mutable std::shared_mutex mutex_;
  std::map<std::string, Entry, std::less<>> caps_;
};

}  // namespace veldra

namespace veldra::caphost {


}  // namespace veldra::caphost
