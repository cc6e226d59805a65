/*
 * Checks the command table's routing apart from what the commands do: echo handlers return the
 * arguments the table decoded, so a failure can only come from lookup or argument checks. Calls
 * take parsed JSON and answer either a value or an exact error text. A table without handlers and
 * the real host_info command are tested on their own. Neither the echo handlers nor host_info
 * needs anything set in the context.
 */
#include "commands/command_table.h"

#include <gtest/gtest.h>

#include "commands/host_info.h"
#include "support/temp_root.h"

namespace veldra::commands {
namespace {

// A table whose handlers echo what they decoded, so routing is seen apart from behaviour.
CommandTable echo_table() {
  CommandTable t;
  for (const auto& spec : t.specs()) {
    // Copied, then captured by value: the spec is a reference into the local table, and the
    // handler must stay valid after that table is returned.
    auto keys = spec.args;
    t.set_handler(spec.name, [keys](const Args& a, Context&) -> Result<Json> {
      Json out = Json::object();
      for (const auto& k : keys) {
        // An optional key that was left out stays out of the echo, so the output shows which keys
        // were really given.
        if (k.optional && !a.has(k.key)) continue;
        switch (k.type) {
          case ArgType::string: out[k.key] = a.str(k.key); break;
          case ArgType::u64: out[k.key] = a.u64(k.key); break;
          case ArgType::bytes: out[k.key] = a.bytes(k.key); break;
          case ArgType::boolean: out[k.key] = a.flag(k.key); break;
          // Keys of the remaining types are echoed as raw JSON, which is how a null for `args` can
          // pass.
          default: out[k.key] = a.json(k.key); break;
        }
      }
      return out;
    });
  }
  return t;
}

// The twenty-four page commands, plus list_pending, restart_app, the three publisher-key
// commands for the panels, start_report and page_hook for crash attribution, and
// dev_features (answered by the test build only).
TEST(CommandTable, HasTheTwentyFourCommandsAndThePanelsFive) {
  CommandTable t;
  // Twenty-four page commands and the eight others named above make 32, so adding or removing a
  // command means changing this number.
  EXPECT_EQ(t.specs().size(), 32u);
  for (const char* n : {"host_info", "install_local_opk", "cmd_reply", "search_market",
                        "list_pending", "restart_app", "read_trust", "forget_publisher_key",
                        "set_only_signed_packages", "start_report", "page_hook", "dev_features"})
    EXPECT_NE(t.find(n), nullptr) << n;
}

// One call and its expected outcome; args is JSON text that is parsed just before the call.
struct RoutingCase {
  const char* name;
  const char* args;
  const char* error;  // nullptr: the call succeeds
};

TEST(CommandTable, RoutingErrors) {
  // The texts are compared whole, so any change in wording fails here. A byte must lie in 0 to
  // 255, hence both 256 and -1 are refused with the offending number quoted. Leaving out
  // `trust_new_key` is fine, but giving it as null is a type error: null does not count as absent.
  // The last row passes the largest u64, 18446744073709551615, which must not be mistaken for a
  // negative or floating point number.
  const RoutingCase cases[] = {
      {"host_infoo", "{}", "Command host_infoo not found"},
      {"set_log_level", "{}", "command set_log_level missing required key level"},
      {"log_write", R"({"level":2,"scope":"s","message":"m"})",
       "invalid args `level` for command `log_write`: invalid type: integer `2`, expected a string"},
      {"log_write", R"({"level":"info","message":"m"})", "command log_write missing required key scope"},
      // The first key in table order decides which error is reported.
      {"log_write", R"({"message":1})", "command log_write missing required key level"},
      {"install_local_opk", R"({"bytes":[1,2,256]})",
       "invalid args `bytes` for command `install_local_opk`: invalid value: integer `256`, expected u8"},
      {"install_local_opk", R"({"bytes":[-1]})",
       "invalid args `bytes` for command `install_local_opk`: invalid value: integer `-1`, expected u8"},
      {"install_local_opk", R"({"bytes":"abc"})",
       "invalid args `bytes` for command `install_local_opk`: invalid type: string \"abc\", expected a sequence"},
      {"cmd_unregister", R"({"regId":-3})",
       "invalid args `regId` for command `cmd_unregister`: invalid value: integer `-3`, expected u64"},
      {"cmd_unregister", R"({"regId":1.5})",
       "invalid args `regId` for command `cmd_unregister`: invalid type: floating point `1.5`, expected u64"},
      {"write_shell_config", R"({"config":[]})",
       "invalid args `config` for command `write_shell_config`: invalid type: sequence, expected a map"},
      {"read_extension_storage", R"({"eid":"a","relPath":null})",
       "invalid args `relPath` for command `read_extension_storage`: invalid type: null, expected a string"},
      {"host_info", R"({"extra":1})", nullptr},
      // Optional keys may be left out, but a given one must have its type.
      {"install_local_opk", R"({"bytes":[1]})", nullptr},
      {"install_local_opk", R"({"bytes":[1],"allow_downgrade":true,"trust_new_key":"ab"})", nullptr},
      {"install_local_opk", R"({"bytes":[1],"allow_downgrade":1})",
       "invalid args `allow_downgrade` for command `install_local_opk`: invalid type: integer `1`, expected a boolean"},
      {"install_extension", R"({"eid":"e","version":"1","target":"","url":"u","trust_new_key":null})",
       "invalid args `trust_new_key` for command `install_extension`: invalid type: null, expected a string"},
      {"install_extension", R"({"eid":"e","version":"1","target":"","allow_downgrade":true})",
       "command install_extension missing required key url"},
      {"set_only_signed_packages", R"({"on":"true"})",
       "invalid args `on` for command `set_only_signed_packages`: invalid type: string \"true\", expected a boolean"},
      {"capability_invoke", R"({"capId":"c","cmd":"x","args":null})", nullptr},
      {"cmd_reply", R"({"requestId":18446744073709551615,"envelopeJson":"{}"})", nullptr},
  };
  auto t = echo_table();
  Context ctx;
  for (const auto& c : cases) {
    auto r = t.call(c.name, Json::parse(c.args), ctx);
    if (c.error) {
      // ASSERT stops the test here, so error() is not read from a call that succeeded.
      ASSERT_FALSE(r) << c.name << " " << c.args;
      EXPECT_EQ(r.error(), c.error);
    } else {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error());
    }
  }
}

TEST(CommandTable, HandlerReceivesDecodedValues) {
  auto t = echo_table();
  Context ctx;
  // `ignored` is not a key of this command; the call succeeds all the same, and unknown keys are
  // no error.
  auto r = t.call("install_local_opk", Json::parse(R"({"bytes":[0,127,255],"ignored":true})"), ctx);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["bytes"], Json::parse("[0,127,255]"));
  r = t.call("cmd_reply", Json::parse(R"({"requestId":18446744073709551615,"envelopeJson":"{}"})"), ctx);
  ASSERT_TRUE(r);
  // 2^64 - 1 fits neither a signed 64-bit integer nor a double exactly, so equality proves the id
  // was kept unsigned all the way.
  EXPECT_EQ((*r)["requestId"].get<uint64_t>(), 18446744073709551615ull);
}

TEST(CommandTable, CommandWithoutHandlerAnswersPlainError) {
  CommandTable t;
  Context ctx;
  // Both arguments are supplied, so the error can only come from the absent handler and not from
  // the argument check.
  auto r = t.call("search_market", Json::parse(R"({"query":"a","lang":"en"})"), ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "search_market: not available in this build");
}

TEST(HostInfo, KeysInOrderAndRootsFromDataRoot) {
  // Must exist before the call: the command is given no path, yet its roots are expected to lie in
  // this directory.
  test_support::TempRoot root;
  CommandTable t;
  install_host_info_command(t);
  Context ctx;
  auto r = t.call("host_info", Json::object(), ctx);
  ASSERT_TRUE(r);
  std::vector<std::string> keys;
  // The expected sequence is not alphabetical, so this holds only while the JSON object keeps its
  // keys in insertion order.
  for (auto it = r->begin(); it != r->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "runtime_version", "extensions_root",
                                            "quarn_root"}));
  EXPECT_EQ((*r)["name"], "Veldra Desktop Shell");
  EXPECT_EQ((*r)["version"], "0.1.0");
  EXPECT_EQ((*r)["quarn_root"], root.path().string());
  EXPECT_EQ((*r)["extensions_root"], (root.path() / "extensions").string());
}

}  // namespace
}  // namespace veldra::commands
