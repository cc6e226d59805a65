#pragma once
// Command-line verbs for signing and publisher keys (see cli_trust.cpp):
//   keygen <key file>
//   pack --sign <key file> [--seq <n>] <dir> <out.opk>
//   install [--allow-downgrade] [--trust-new-key] <file.opk>
//   trust [remove <eid> | only-signed on|off]
//   verify [<eid>]
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace veldra::app {

// Runs the verb when it is one of these; nullopt leaves it to the other verbs.
std::optional<int> run_trust_verb(const std::vector<std::string>& args);

// The lines for a queued install answer: what was queued and "Signed <fp>" or "Unsigned",
// and the warning for an unsigned package on standard error.
void print_queued(const nlohmann::ordered_json& answer);

}  // namespace veldra::app
