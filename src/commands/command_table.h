#pragma once
// The page-script command table: names, argument keys and types, routing errors.
// The same table serves the page (through the shell) and `veldra-cli invoke`.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace veldra {
class Registry;
class CapHost;
class Shell;
}  // namespace veldra

namespace veldra::commands {

using Json = nlohmann::ordered_json;

enum class ArgType { string, u64, object, bytes, any, boolean };

struct ArgSpec {
  std::string key;
  ArgType type;
  // An optional key may be left out; a key that is given must still have its type.
  bool optional = false;
};

// Arguments already decoded into their listed types.
class Args {
 public:
  const std::string& str(const std::string& key) const { return strings_.at(key); }
  uint64_t u64(const std::string& key) const { return numbers_.at(key); }
  const Json& json(const std::string& key) const { return values_.at(key); }
  const std::vector<uint8_t>& bytes(const std::string& key) const { return bytes_.at(key); }
  // An optional boolean: `fallback` when it was left out.
  bool flag(const std::string& key, bool fallback = false) const {
    auto it = flags_.find(key);
    return it == flags_.end() ? fallback : it->second;
  }
  // An optional string: "" when it was left out.
  std::string str_or_empty(const std::string& key) const {
    auto it = strings_.find(key);
    return it == strings_.end() ? std::string() : it->second;
  }
  // Whether the key was given (for optional keys).
  bool has(const std::string& key) const {
    return strings_.contains(key) || numbers_.contains(key) || values_.contains(key) ||
           bytes_.contains(key) || flags_.contains(key);
  }

 private:
  friend class CommandTable;
  std::map<std::string, std::string> strings_;
  std::map<std::string, uint64_t> numbers_;
  std::map<std::string, Json> values_;
  std::map<std::string, std::vector<uint8_t>> bytes_;
  std::map<std::string, bool> flags_;
};

// Shared state some handlers reach. Pointers are null where a run has no such object
// (veldra-cli without a window has no shell; capabilities are loaded only when needed).
struct Context {
  Registry* registry = nullptr;
  CapHost* caphost = nullptr;
  Shell* shell = nullptr;
};

using Handler = std::function<Result<Json>(const Args&, Context&)>;

struct CommandSpec {
  std::string name;
  std::vector<ArgSpec> args;
  Handler handler;
  // True when the command may change files under the data root (veldra-cli refuses
  // those while the program runs on the same data root).
  bool mutates = false;
  // True when the command needs the native capabilities, bus and hub booted.
  bool needs_native = false;
};

class CommandTable {
 public:
  // The commands, each answering "<name>: not available in this build" until a module
  // installs its handler with set_handler().
  CommandTable();

  void set_handler(std::string_view name, Handler handler);
  const CommandSpec* find(std::string_view name) const;
  const std::vector<CommandSpec>& specs() const { return specs_; }

  // Routes one call: "Command <name> not found", "command <c> missing required key <k>",
  // "invalid args `<k>` for command `<c>`: <message>", else the handler's answer.
  Result<Json> call(std::string_view name, const Json& args, Context& ctx) const;

 private:
  std::vector<CommandSpec> specs_;
};

// The invalid-arguments text, for handlers that decode a record argument themselves.
std::string invalid_args(std::string_view command, std::string_view key, std::string_view message);

// A handler's answer from what a module's operation gave: its error text as it is; else
// null for an operation that answers nothing, or the value in its JSON form (the
// `to_json` declared beside the value's type).
Result<Json> answer(const Result<>& done);
template <class T>
Result<Json> answer(const Result<T>& value) {
  if (!value) return std::unexpected(value.error());
  return to_json(*value);
}
// The JSON forms of `items`, in their order, as an array.
template <class Range>
Json to_json_array(const Range& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

// Installs every module's handlers (one line per module in install_handlers.cpp).
void install_all_handlers(CommandTable& table);

}  // namespace veldra::commands
