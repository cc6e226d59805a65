#pragma once
// Command-line verbs for signing and publisher keys (see cli_trust.cpp):
//   keygen <key file>
//   pack --sign <key file> [--seq <n>] <dir> <out.opk>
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

// What the user approved ahead on the command line (--trust-new-key, --allow-downgrade).
struct Approvals {
  bool new_key = false;
  bool downgrade = false;
};

// For an install answer that waits for the user (its "confirm" is set): the arguments to
// add to the install command to confirm, when the matching option was given, or when
// standard input is a terminal and the user answers yes to the question shown. Otherwise
// prints why nothing was queued and answers nullopt.
std::optional<nlohmann::ordered_json> confirm_install(const nlohmann::ordered_json& answer,
                                                      const Approvals& approved);

}  // namespace veldra::app
