#pragma once
// Reading the envelope a native capability or a command handler answers with: the JSON
// text of an object holding "ok" (any value) or "err" (a message string).
#include <expected>
#include <string>
#include <string_view>

#include "json/json.h"
#include "platform/result.h"

namespace veldra::host_cmd {

// The value under "ok" (looked at first, null included), else the failure. `kind` names
// the source in messages ("cmd" or "capability"): "malformed <kind> envelope: <parser
// message>", the "err" string unchanged, "<kind> error" when "err" is not a string, and
// "<kind> envelope missing ok/err: <text>" for anything else.
[[nodiscard]] Result<json::Json> read_envelope(std::string_view text,
                                                                   std::string_view kind);

}  // namespace veldra::host_cmd
