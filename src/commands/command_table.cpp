/*
 * Holds the fixed list of page-script commands and routes each call through it. The constructor
 * gives every command a placeholder handler, which set_handler later replaces, so a listed command
 * can be found even when no module serves it. A call looks up the command, decodes its arguments
 * in listed order into typed maps, and runs the handler only if all of them pass. The first
 * failure ends the call with an error text that names the command.
 */
#include "commands/command_table.h"
#include "platform/result.h"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>

namespace veldra::commands {
namespace {

// A row of the list below, before it has a handler. The two flags are positional: a row ending in
// `true, false` may change files and does not need the native side.
struct Entry {
  const char* name;
  std::vector<ArgSpec> args;
  bool mutates;
  bool needs_native;
};

// The whole command surface, argument keys in decoding order.
std::vector<Entry> command_list() {
  using enum ArgType;
  // Key order decides which error is reported: install_extension called with only an eid complains
  // about `version`, not about `target` or `url`. A third value of true in a key makes it
  // optional.
  return {
      {"host_info", {}, false, false},
      {"log_write", {{"level", string}, {"scope", string}, {"message", string}}, false, false},
      {"set_log_level", {{"level", string}}, true, false},
      {"read_session_log", {}, false, false},
      {"read_shell_config", {}, false, false},
      {"write_shell_config", {{"config", object}}, true, false},
      {"list_extensions", {}, false, false},
      {"read_extension_bundle", {{"id", string}}, false, false},
      {"read_extension_storage", {{"eid", string}, {"relPath", string}}, false, false},
      {"write_extension_storage",
       {{"eid", string}, {"relPath", string}, {"content", string}},
       true,
       false},
      {"uninstall_extension", {{"eid", string}}, true, false},
      // The user's confirmations (downgrade, a new publisher key) are optional keys.
      {"install_extension",
       {{"eid", string},
        {"version", string},
        {"target", string},
        {"url", string},
        {"allow_downgrade", boolean, true},
        {"trust_new_key", string, true}},
       true,
       false},
      {"install_local_opk",
       {{"bytes", bytes}, {"allow_downgrade", boolean, true}, {"trust_new_key", string, true}},
       true,
       false},
      // Publisher keys and the "only signed packages" setting, for the panels.
      {"read_trust", {}, false, false},
      {"forget_publisher_key", {{"eid", string}}, true, false},
      {"set_only_signed_packages", {{"on", boolean}}, true, false},
      {"list_sources", {}, false, false},
      {"add_source", {{"url", string}}, true, false},
      {"refresh_source", {{"rid", string}}, true, false},
      {"remove_source", {{"rid", string}}, true, false},
      {"search_market", {{"query", string}, {"lang", string}}, false, false},
      {"capability_invoke", {{"capId", string}, {"cmd", string}, {"args", any}}, false, true},
      {"bus_publish", {{"subject", string}, {"payloadJson", string}}, false, true},
      {"cmd_dispatch", {{"name", string}, {"argsJson", string}}, false, true},
      {"cmd_register_js", {{"name", string}}, false, true},
      {"cmd_unregister", {{"regId", u64}}, false, true},
      {"cmd_reply", {{"requestId", u64}, {"envelopeJson", string}}, false, true},
      {"list_pending", {}, false, false},
      {"restart_app", {}, true, false},
      {"start_report", {}, false, false},
      {"page_hook", {{"eid", string}, {"step", string}}, false, false},
      // What the test build offers developers (page-module re-import); the shipped
      // program leaves it unanswered ("not available in this build").
      {"dev_features", {}, false, false},
  };
}

// How a JSON value is named in a decoding error.
std::string describe(const Json& v) {
  // The JSON library stores signed and unsigned integers as separate types, so each is read with
  // its own C++ type to print the exact value. Strings go through dump(), which adds quotes and
  // escapes. Objects fall to the default and are called a map.
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::string:
      return fmt::format("string {}", v.dump());
    case Json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

bool is_integer(const Json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

Result<uint64_t> decode_u64(const Json& v) {
  // Unsigned must be tested first, because is_number_integer() is true for unsigned values too.
  // Read as int64_t, 18446744073709551615 would become -1 and be refused. The signed branch still
  // accepts a non-negative value stored as signed.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if (i >= 0) return static_cast<uint64_t>(i);
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected u64", i));
  }
  return std::unexpected(invalid_type(v, "u64"));
}

// Accepts an array of integers from 0 to 255 and stops at the first bad element, so no partial
// result gets out. [1, 256] fails with "invalid value: integer `256`, expected u8", and an empty
// array gives an empty vector.
Result<std::vector<uint8_t>> decode_bytes(const Json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<uint8_t> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!is_integer(e)) return std::unexpected(invalid_type(e, "u8"));
    // The sign is checked before the unsigned read below, where -1 would turn into
    // 18446744073709551615: still refused as over 255, but reported with the wrong number.
    if (e.is_number_integer() && e.get<int64_t>() < 0)
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected u8", e.get<int64_t>()));
    uint64_t n = e.get<uint64_t>();
    if (n > 255) return std::unexpected(fmt::format("invalid value: integer `{}`, expected u8", n));
    out.push_back(static_cast<uint8_t>(n));
  }
  return out;
}

}  // namespace

CommandTable::CommandTable() {
  for (auto& e : command_list()) {
    std::string name = e.name;
    // The name is captured by value because the handler outlives this loop and its local string.
    Handler unavailable = [name](const Args&, Context&) -> Result<Json> {
      return std::unexpected(fmt::format("{}: not available in this build", name));
    };
    specs_.push_back(CommandSpec{name, std::move(e.args), std::move(unavailable), e.mutates,
                                 e.needs_native});
  }
}

// Replaces only the handler; the argument list and flags stay as listed, and a later call for the
// same name wins. A name missing from the list aborts the process, so a misspelt installation
// cannot go unnoticed.
void CommandTable::set_handler(std::string_view name, Handler handler) {
  for (auto& s : specs_) {
    if (s.name == name) {
      s.handler = std::move(handler);
      return;
    }
  }
  // A string_view need not end in a zero byte, so its length is passed along with the pointer.
  std::fprintf(stderr, "internal error: no command named %.*s\n", static_cast<int>(name.size()),
               name.data());
  std::abort();
}

// The pointer refers into the table's own vector, which grows only in the constructor, so
// installing handlers later does not invalidate it. An unknown name gives null.
const CommandSpec* CommandTable::find(std::string_view name) const {
  for (const auto& s : specs_)
    if (s.name == name) return &s;
  return nullptr;
}

Result<Json> CommandTable::call(std::string_view name, const Json& args, Context& ctx) const {
  const CommandSpec* spec = find(name);
  if (!spec) return std::unexpected(fmt::format("Command {} not found", name));
  static const Json kEmpty = Json::object();
  // Arguments that are not an object, null included, count as an empty object: a command without
  // keys still runs, while one with required keys reports the first as missing. The empty object
  // is static so that the reference stays valid.
  const Json& obj = args.is_object() ? args : kEmpty;
  Args decoded;
  for (const auto& a : spec->args) {
    auto it = obj.find(a.key);
    // Only absence counts as left out. An optional key given as null goes on to the type check, so
    // a null `allow_downgrade` fails with "invalid type: null, expected a boolean". Keys that the
    // command does not list are ignored.
    if (it == obj.end() && a.optional) continue;
    if (it == obj.end())
      return std::unexpected(fmt::format("command {} missing required key {}", spec->name, a.key));
    const Json& v = *it;
    auto fail = [&](const std::string& msg) -> Result<Json> {
      return std::unexpected(
          fmt::format("invalid args `{}` for command `{}`: {}", a.key, spec->name, msg));
    };
    // Each type fills its own map in Args, with object and any sharing one. A handler must
    // therefore use the accessor that matches the listed type: str() on a u64 key throws, because
    // the key is not in the string map.
    switch (a.type) {
      case ArgType::string:
        if (!v.is_string()) return fail(invalid_type(v, "a string"));
        decoded.strings_[a.key] = v.get<std::string>();
        break;
      case ArgType::u64: {
        auto n = decode_u64(v);
        if (!n) return fail(n.error());
        decoded.numbers_[a.key] = *n;
        break;
      }
      case ArgType::object:
        if (!v.is_object()) return fail(invalid_type(v, "a map"));
        decoded.values_[a.key] = v;
        break;
      case ArgType::bytes: {
        auto b = decode_bytes(v);
        if (!b) return fail(b.error());
        decoded.bytes_[a.key] = std::move(*b);
        break;
      }
      // Nothing is checked here, so null is a valid value; only a missing key is refused.
      case ArgType::any:
        decoded.values_[a.key] = v;
        break;
      case ArgType::boolean:
        if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
        decoded.flags_[a.key] = v.get<bool>();
        break;
    }
  }
  // The decoded arguments are local to this call, so a handler must copy whatever it keeps beyond
  // its return; str(), json() and bytes() give references into them.
  return spec->handler(decoded, ctx);
}

// Uses the same wording as the decoding errors in call(), so the page sees one format whichever
// side refuses the argument.
std::string invalid_args(std::string_view command, std::string_view key, std::string_view message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}

Result<Json> answer(const Result<>& done) {
  if (!done) return std::unexpected(done.error());
  return Json(nullptr);
}

}  // namespace veldra::commands
