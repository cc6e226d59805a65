#pragma once
// What every reading of an {"ok": ...} / {"err": "..."} envelope must satisfy, checked
// against an independent JSON parser: an accepted envelope is an object whose "ok" member
// is the answer, and the answer can be sent on as JSON text; every refusal is one of the
// four documented forms and matches what the text holds. Aborts on any breach.
#include <cstdlib>
#include <string>
#include <string_view>

#include "host_cmd/envelope.h"
#include "json/json.h"

namespace veldra::fuzz {

inline void check_envelope(std::string_view text, std::string_view kind) {
  auto answer = host_cmd::read_envelope(text, kind);
  auto tree = json::parse(text);
  // nlohmann's reading of the same text (the tree reader refuses what it refuses, and more:
  // duplicate keys, nesting past its limit).
  json::Json plain = json::Json::parse(text, nullptr, false);
  if (tree && plain.is_discarded()) std::abort();

  const std::string k(kind);
  if (answer) {
    if (!tree || !plain.is_object() || !plain.contains("ok")) std::abort();
    if (*answer != plain["ok"]) std::abort();
    // The answer goes on to page script as text: dumping must not throw on any value.
    (void)answer->dump();
    return;
  }
  const std::string& message = answer.error();
  if (!tree) {
    if (!message.starts_with("malformed " + k + " envelope: ")) std::abort();
    return;
  }
  if (plain.is_object() && plain.contains("ok")) std::abort();  // "ok" wins when present
  if (plain.is_object() && plain.contains("err")) {
    const auto& err = plain["err"];
    if (err.is_string() ? message != err.get<std::string>() : message != k + " error") std::abort();
    return;
  }
  if (message != k + " envelope missing ok/err: " + std::string(text)) std::abort();
}

}  // namespace veldra::fuzz
