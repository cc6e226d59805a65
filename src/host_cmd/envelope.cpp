/*
 * Parses the answer into a tree, converts just the "ok" member to the caller's JSON type, and
 * folds bad JSON, a reported error and an unknown shape into one failure string.
 */
#include "host_cmd/envelope.h"
#include "platform/result.h"

#include <fmt/format.h>

namespace veldra::host_cmd {

Result<json::Json> read_envelope(std::string_view text, std::string_view kind) {
  auto parsed = json::parse(text);
  if (!parsed) {
    return std::unexpected(
        fmt::format("malformed {} envelope: {}", kind, json::describe(parsed.error(), text)));
  }
  if (parsed->kind == json::Value::Kind::object) {
    // Presence decides, not the value: {"ok":null,"err":"x"} succeeds with null.
    if (const json::Value* ok = parsed->find("ok")) return json::to_json(*ok);
    if (const json::Value* err = parsed->find("err")) {
      if (err->kind == json::Value::Kind::string) return std::unexpected(err->text);
      return std::unexpected(fmt::format("{} error", kind));
    }
  }
  return std::unexpected(fmt::format("{} envelope missing ok/err: {}", kind, text));
}

}  // namespace veldra::host_cmd
