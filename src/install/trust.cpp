/*
 * Decides whether a package's publisher is acceptable for an extension, and keeps the key pins
 * that decision rests on. check_trust compares the signature with the stored pin and writes
 * nothing; record_install is the separate step that stores the key and seq. Pins live in one JSON
 * document, which save_pin and remove_pin load whole, change in memory and write back, so members
 * they do not touch survive. The signed-only switch and the package limits are read from the
 * configuration instead.
 */
#include "install/trust.h"

#include <fmt/format.h>

#include <algorithm>

#include "config/config.h"
#include "json/json.h"
#include "platform/files.h"
#include "platform/layout.h"
#include "platform/paths.h"
#include "platform/signature.h"
#include "platform/result.h"

namespace veldra::install {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kOnlySignedKey = "only_signed_packages";
constexpr std::string_view kLimitsKey = "package_limits";

// The whole file as a JSON object; a missing file is an empty object.
Result<json::Json> load_document(const fs::path& file) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link goes on to read_file instead of
  // passing for an empty document.
  if (!fs::exists(fs::symlink_status(file, ec))) return json::Json::object();
  auto text = platform::read_file(file);
  if (!text)
    return std::unexpected(fmt::format("read {}: {}", platform::display(file), text.error()));
  auto value = json::parse(*text);
  if (!value)
    return std::unexpected(
        fmt::format("parse {}: {}", platform::display(file), json::describe(value.error(), *text)));
  // Reported as an error because save_pin builds on the loaded document: treating bad content as
  // empty would replace the stored pins with a single new one.
  if (value->kind != json::Value::Kind::object)
    return std::unexpected(fmt::format("parse {}: not an object", platform::display(file)));
  return json::to_json(*value);
}

Result<> save_document(const fs::path& file, const json::Json& doc) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec)
    return std::unexpected(fmt::format("mkdir {}: {}", platform::display(file.parent_path()),
                                       platform::system_error_text(ec.value())));
  if (auto ok = platform::write_file_atomic(file, json::pretty(doc)); !ok)
    return std::unexpected(fmt::format("write {}: {}", platform::display(file), ok.error()));
  return {};
}

Result<Pin> pin_from(const std::string& eid, const json::Json& entry,
                                         const fs::path& file) {
  auto bad = [&] {
    return std::unexpected(
        fmt::format("parse {}: malformed pin for `{}`", platform::display(file), eid));
  };
  if (!entry.is_object()) return bad();
  auto key = entry.find("key");
  auto seq = entry.find("seq");
  if (key == entry.end() || !key->is_string()) return bad();
  auto der = platform::base64_decode(key->get<std::string>());
  // An empty key is malformed, so a pin that loads has key bytes to compare.
  if (!der || der->empty()) return bad();
  Pin pin{eid, std::move(*der), 0};
  // An absent seq reads as 0, below which no package can fall. A seq that is present must be an
  // unsigned integer, so -1 or "3" makes the pin malformed.
  if (seq != entry.end()) {
    if (!seq->is_number_unsigned()) return bad();
    pin.seq = seq->get<uint64_t>();
  }
  return pin;
}

// Zero falls back as well, so writing 0 does not switch a limit off or block all packages.
uint64_t positive_or(const json::Json& limits, const char* key, uint64_t fallback) {
  auto it = limits.find(key);
  if (it == limits.end() || !it->is_number_unsigned()) return fallback;
  const uint64_t v = it->get<uint64_t>();
  return v > 0 ? v : fallback;
}

}  // namespace

fs::path trust_path(const fs::path& data_root) {
  return platform::trust_path(data_root);
}

Result<std::vector<Pin>> load_pins(const fs::path& data_root) {
  const fs::path file = trust_path(data_root);
  auto doc = load_document(file);
  if (!doc) return std::unexpected(doc.error());
  std::vector<Pin> pins;
  auto it = doc->find("pins");
  if (it == doc->end()) return pins;
  if (!it->is_object())
    return std::unexpected(fmt::format("parse {}: `pins` is not an object", platform::display(file)));
  for (auto& [eid, entry] : it->items()) {
    auto pin = pin_from(eid, entry, file);
    // One malformed pin fails the whole load, and with it find_pin for other eids, so check_trust
    // refuses instead of taking an extension for unpinned.
    if (!pin) return std::unexpected(pin.error());
    pins.push_back(std::move(*pin));
  }
  std::sort(pins.begin(), pins.end(), [](const Pin& a, const Pin& b) { return a.eid < b.eid; });
  return pins;
}

// Three outcomes to keep apart: an error when the pins cannot be read, an empty optional when the
// eid has no pin, and the pin itself.
Result<std::optional<Pin>> find_pin(const fs::path& data_root,
                                                        std::string_view eid) {
  auto pins = load_pins(data_root);
  if (!pins) return std::unexpected(pins.error());
  for (auto& p : *pins)
    if (p.eid == eid) return std::optional<Pin>(std::move(p));
  return std::optional<Pin>();
}

Result<> save_pin(const fs::path& data_root, const Pin& pin) {
  const fs::path file = trust_path(data_root);
  auto doc = load_document(file);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->contains("version")) (*doc)["version"] = 1;
  if (!doc->contains("pins") || !(*doc)["pins"].is_object()) (*doc)["pins"] = json::Json::object();
  // operator[] adds a null entry for a new eid, which the next line turns into an object. An
  // existing entry keeps its other members.
  json::Json& entry = (*doc)["pins"][pin.eid];
  if (!entry.is_object()) entry = json::Json::object();
  entry["key"] = platform::base64_encode(pin.key_der);
  // Stored even when lower than before, so after a confirmed downgrade from 7 to 5, later packages
  // are measured against 5.
  entry["seq"] = pin.seq;
  return save_document(file, *doc);
}

Result<bool> remove_pin(const fs::path& data_root, std::string_view eid) {
  const fs::path file = trust_path(data_root);
  auto doc = load_document(file);
  if (!doc) return std::unexpected(doc.error());
  auto pins = doc->find("pins");
  // Returns false before any write, so the file stays untouched when there is nothing to remove.
  if (pins == doc->end() || !pins->is_object() || !pins->contains(std::string(eid))) return false;
  pins->erase(std::string(eid));
  if (auto ok = save_document(file, *doc); !ok) return std::unexpected(ok.error());
  return true;
}

bool only_signed_packages(const fs::path& data_root) {
  auto value = config::read_config_value(data_root, kOnlySignedKey);
  return value && value->is_boolean() && value->get<bool>();
}

Result<> set_only_signed_packages(const fs::path& data_root, bool on) {
  return config::write_config_value(data_root, kOnlySignedKey, json::Json(on));
}

zip::Limits package_limits(const fs::path& data_root) {
  zip::Limits limits;
  auto value = config::read_config_value(data_root, kLimitsKey);
  if (!value || !value->is_object()) return limits;
  // Members fall back one by one: {"max_entries": 100, "max_ratio": 0} changes the entry limit and
  // leaves the other two at their defaults.
  limits.max_total_bytes = positive_or(*value, "max_bytes", limits.max_total_bytes);
  limits.max_entries = positive_or(*value, "max_entries", limits.max_entries);
  limits.max_ratio = positive_or(*value, "max_ratio", limits.max_ratio);
  return limits;
}

// Any kind other than downgrade is named "new_key", so a further kind needs its own branch here.
std::string_view kind_name(Confirmation::Kind kind) {
  return kind == Confirmation::Kind::downgrade ? "downgrade" : "new_key";
}

// A pin is tested before anything else, then a signature without a pin, then the unsigned case.
// `needed` may be null and is filled just for the two refusals that `options` can lift, a
// downgrade and a new key; other refusals leave it alone.
Result<TrustDecision> check_trust(const fs::path& data_root,
                                                      std::string_view eid,
                                                      const Signature* signature, bool installed,
                                                      const TrustOptions& options,
                                                      Confirmation* needed) {
  auto pin = find_pin(data_root, eid);
  if (!pin) return std::unexpected(pin.error());
  TrustDecision d;
  if (signature) d.fingerprint = fingerprint(signature->key_der);
  if (*pin) {
    const std::string pinned = fingerprint((*pin)->key_der);
    // No option lifts this refusal or the next: once pinned, an extension takes packages signed
    // with that key until the pin is removed or replaced.
    if (!signature)
      return std::unexpected(
          fmt::format("`{}` is pinned to key {}; the package is unsigned", eid, pinned));
    if (signature->key_der != (*pin)->key_der)
      return std::unexpected(fmt::format("`{}` is pinned to key {}; the package is signed by {}",
                                         eid, pinned, d.fingerprint));
    // An equal seq passes, so the same package can be installed again. With 7 pinned, 7 and 8 go
    // through and 6 needs allow_downgrade.
    if (signature->parsed.seq < (*pin)->seq && !options.allow_downgrade) {
      if (needed)
        *needed = Confirmation{Confirmation::Kind::downgrade, d.fingerprint, signature->parsed.seq,
                               (*pin)->seq, std::string(eid), ""};
      return std::unexpected(
          fmt::format("`{}`: the package's seq {} is lower than the installed {} (confirm the "
                      "downgrade)",
                      eid, signature->parsed.seq, (*pin)->seq));
    }
    d.pin = true;
    return d;
  }
  if (signature) {
    // The confirmation is the fingerprint itself, not a flag, so agreeing to one key does not
    // admit a package signed by another. An extension that is not installed yet takes its first
    // key without asking.
    if (installed && options.trusted_new_key != d.fingerprint) {
      if (needed) *needed = Confirmation{Confirmation::Kind::new_key, d.fingerprint, 0, 0, std::string(eid), ""};
      return std::unexpected(fmt::format(
          "`{}` is installed without a publisher key; the package is signed by {} (confirm the "
          "new key)",
          eid, d.fingerprint));
    }
    d.pin = true;
    return d;
  }
  // Reached when there is neither a pin nor a signature, so the setting has no bearing on signed
  // packages.
  if (only_signed_packages(data_root))
    return std::unexpected(
        fmt::format("`{}`: only signed packages are accepted; the package is unsigned", eid));
  d.warning = fmt::format("the package for `{}` is unsigned: nothing proves who made it", eid);
  return d;
}

// Makes no check of its own and overwrites the pinned key and seq, so check_trust must have
// accepted this signature first.
Result<> record_install(const fs::path& data_root, std::string_view eid,
                                                const Signature& signature) {
  return save_pin(data_root, Pin{std::string(eid), signature.key_der, signature.parsed.seq});
}

}  // namespace veldra::install
