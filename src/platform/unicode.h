#pragma once
// Unicode forms for comparing names: NFC and case folding. On Linux through GLib's tables;
// another system supplies its own (the interface takes and returns UTF-8).
#include <optional>
#include <string>
#include <string_view>

namespace veldra::platform {

// `text` (valid UTF-8) in Normalization Form C; nullopt when it is not valid UTF-8.
std::optional<std::string> to_nfc(std::string_view text);

// `text` (valid UTF-8) folded for caseless comparison, then composed again (NFC), so two
// names that differ only in case or in composition give the same result.
std::optional<std::string> fold_case(std::string_view text);

}  // namespace veldra::platform
