#pragma once
// Publisher keys pinned per extension, in `storages/trust.json`:
//   {"version": 1, "pins": {"<eid>": {"key": "<base64 DER public key>", "seq": <n>}}}
// The first signed install of an eid pins its key; from then on only packages signed by
// that key install, and a lower `seq` than the installed one only when the user confirms
// a downgrade. The user removes a pin to accept another key (key rotation). Writers keep
// keys of the file they do not know. No command reads or writes this file for page code.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "install/signing.h"
#include "zip/zip.h"
#include "platform/result.h"

namespace veldra::install {

struct Pin {
  std::string eid;
  std::string key_der;
  uint64_t seq = 0;
};

std::filesystem::path trust_path(const std::filesystem::path& data_root);

// Every pin, sorted by eid. A missing file is no pins; an unreadable or malformed file is
// an error (and so refuses every install that needs it: it is never treated as empty).
[[nodiscard]] Result<std::vector<Pin>> load_pins(
    const std::filesystem::path& data_root);
[[nodiscard]] Result<std::optional<Pin>> find_pin(
    const std::filesystem::path& data_root, std::string_view eid);
// Adds or replaces the pin of `pin.eid`.
[[nodiscard]] Result<> save_pin(const std::filesystem::path& data_root,
                                                        const Pin& pin);
// True when a pin was removed.
[[nodiscard]] Result<bool> remove_pin(const std::filesystem::path& data_root,
                                                          std::string_view eid);

// The "only signed packages" setting (`only_signed_packages` in config.json, off unless
// set) and its writer.
bool only_signed_packages(const std::filesystem::path& data_root);
[[nodiscard]] Result<> set_only_signed_packages(
    const std::filesystem::path& data_root, bool on);

// The archive limits, from `package_limits` in config.json ({"max_bytes", "max_entries",
// "max_ratio"}, each optional and positive); defaults for anything absent or invalid.
zip::Limits package_limits(const std::filesystem::path& data_root);

// What the user confirmed for one install.
struct TrustOptions {
  bool allow_downgrade = false;
  // The fingerprint of a key the user accepted for an installed extension that has no pin.
  std::string trusted_new_key;
};

// A refusal the user may lift: a first key for an extension installed without one, or a
// package older (lower seq) than the installed one. The page asks in a dialog, the command
// line with a prompt; the install is then asked for again with TrustOptions set.
struct Confirmation {
  enum class Kind { new_key, downgrade };
  Kind kind = Kind::new_key;
  std::string fingerprint;     // the package's key
  uint64_t seq = 0;            // the package's seq (downgrade)
  uint64_t installed_seq = 0;  // the pinned seq (downgrade)
  std::string eid;
  std::string version;         // filled by inspect_package
};
// "new_key" / "downgrade", as the page commands answer it.
std::string_view kind_name(Confirmation::Kind kind);

// What the rules decided for a package that may be installed.
struct TrustDecision {
  std::string fingerprint;  // "" when unsigned
  bool pin = false;         // the key is to be pinned once installed
  std::string warning;      // "" or a line to show the user (unsigned package)
};

// Applies the rules to a package of `eid` with `signature` (nullptr: unsigned) against the
// pins and settings under `data_root`. `installed` tells whether the eid is installed now.
// Refusals:
//   "`<eid>` is pinned to key <fp>; the package is unsigned"
//   "`<eid>` is pinned to key <fp>; the package is signed by <fp2>"
//   "`<eid>`: the package's seq <n> is lower than the installed <m> (confirm the downgrade)"
//   "`<eid>` is installed without a publisher key; the package is signed by <fp>
//    (confirm the new key)"
//   "`<eid>`: only signed packages are accepted; the package is unsigned"
// The downgrade and new-key refusals also fill `needed` (when given) with what the user
// would have to confirm.
[[nodiscard]] Result<TrustDecision> check_trust(
    const std::filesystem::path& data_root, std::string_view eid, const Signature* signature,
    bool installed, const TrustOptions& options, Confirmation* needed = nullptr);

// Records the pin (and the installed seq) after a signed install.
[[nodiscard]] Result<> record_install(const std::filesystem::path& data_root,
                                                              std::string_view eid,
                                                              const Signature& signature);

}  // namespace veldra::install
