// The sample capability in examples/native, built only against the public header: what an
// extension author gets when installing it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "caphost/caphost.h"
#include "caphost/native_setup.h"
#include "commands/command_table.h"
#include "commands/module_commands.h"
#include "example_root.h"
#include "native_support.h"
#include "platform/paths.h"
#include "support/process.h"

namespace veldra {
namespace {
namespace fs = std::filesystem;
using commands::Json;

// A data root holding a copy of veldra-cli and the sample installed under extensions/.
class ExampleThroughCli : public test_support::ExampleRootTest {
 protected:
  void SetUp() override {
    ExampleRootTest::SetUp();
    enable({"example.hello"});
  }

  void enable(const std::vector<std::string>& eids) const {
    write_config(Json{{"version", 1}, {"extensions", eids}});
  }

  // The answer printed on standard output, or the error text with a failing exit code.
  std::expected<Json, std::string> invoke(const std::string& command, const Json& args,
                                         const std::string& env = "") {
    const auto r = test_support::run_shell(env + cli() + " -v invoke " + command + " " +
                                           test_support::shell_quote(args.dump()));
    if (r.code != 0) return std::unexpected(r.err);
    return Json::parse(r.out);
  }
};

TEST_F(ExampleThroughCli, AnswersCapabilityCallsAndItsBootTimeCommand) {
  auto greet = invoke("capability_invoke",
                      {{"capId", "example.hello"}, {"cmd", "greet"}, {"args", Json::object()}});
  ASSERT_TRUE(greet) << greet.error();
  EXPECT_EQ(greet->dump(), R"({"greeting":"Hello from example.hello","calls":1,"total":1})");
  // Every command is a run of its own: the count per run starts again, the stored one not.
  greet = invoke("capability_invoke",
                 {{"capId", "example.hello"}, {"cmd", "greet"}, {"args", Json::object()}});
  ASSERT_TRUE(greet) << greet.error();
  EXPECT_EQ(greet->dump(), R"({"greeting":"Hello from example.hello","calls":1,"total":2})");
  EXPECT_EQ(test_support::slurp(root_.path() / "storages/example.hello/hello/state.json"),
            R"({"total":2})");

  auto echo = invoke(
      "capability_invoke",
      {{"capId", "example.hello"}, {"cmd", "echo"}, {"args", Json::parse(R"({"z":[1],"a":"b"})")}});
  ASSERT_TRUE(echo) << echo.error();
  EXPECT_EQ(echo->dump(), R"({"a":"b","z":[1]})");

  auto unknown =
      invoke("capability_invoke", {{"capId", "example.hello"}, {"cmd", "frob"}, {"args", nullptr}});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().ends_with("\nveldra-cli: unknown command\n")) << unknown.error();

  auto version = invoke("cmd_dispatch", {{"name", "example.hello.version"}, {"argsJson", ""}});
  ASSERT_TRUE(version) << version.error();
  EXPECT_EQ(version->dump(), R"({"eid":"example.hello","version":"0.1.0","pings":0})");

  auto published =
      invoke("bus_publish", {{"subject", "example.hello.ping"}, {"payloadJson", "{}"}});
  ASSERT_TRUE(published) << published.error();
  EXPECT_TRUE(published->is_null());
}

// A disabled extension's library is not even opened: its constructor would leave a file.
TEST_F(ExampleThroughCli, ADisabledExtensionRunsNoCode) {
  install_fixture("fx.ctor", "1.0.0", "ctor", "fx_ctor");
  const fs::path mark = root_.path() / "constructor-ran";
  const std::string env = "FX_CTOR_MARK=" + test_support::shell_quote(mark.string()) + " ";
  const Json args = {{"capId", "fx.ctor"}, {"cmd", "x"}, {"args", nullptr}};

  auto refused = invoke("capability_invoke", args, env);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("capability `fx.ctor` is not registered"), std::string::npos)
      << refused.error();
  EXPECT_NE(refused.error().find("caphost: skip capability `fx.ctor` (eid fx.ctor): extension "
                                 "is disabled"),
            std::string::npos)
      << refused.error();
  EXPECT_FALSE(fs::exists(mark));
  // The sample, enabled, still answers in the same run.
  EXPECT_TRUE(invoke("cmd_dispatch", {{"name", "example.hello.version"}, {"argsJson", ""}}, env));
  EXPECT_FALSE(fs::exists(mark));

  enable({"example.hello", "fx.ctor"});
  EXPECT_EQ(invoke("capability_invoke", args, env).value(), "ctor");
  EXPECT_TRUE(fs::exists(mark));
}

// In-process, with a recording shell in the page's place: the bus reaches the sample's
// subscriber and its answer reaches the page; the sample's own thread waits for a command
// the page registered while the test thread, as the main thread, delivers cmd_reply.
TEST(ExampleInProcess, BusRoundTripAndPageCommandFromTheLibrarysThread) {
  test_support::TempRoot root;
  platform::DataRootOverride data_root(root.path());
  test_support::FakeShell shell;
  test_support::NativeEnv env(&shell);
  CapHost host;
  host.load_all({{"example.hello", "example.hello", VELDRA_EXAMPLE_LIB, 1}});
  host.boot_all();
  commands::CommandTable table;
  native::install_native_commands(table);
  commands::Context ctx;
  ctx.caphost = &host;

  ASSERT_TRUE(
      table.call("bus_publish", {{"subject", "example.hello.ping"}, {"payloadJson", "[42]"}}, ctx));
  auto events = shell.events();
  ASSERT_EQ(events.size(), 2u);  // the pong, published from inside the callback, then the ping
  EXPECT_EQ(events[0].payload.dump(), R"({"subject":"example.hello.pong","payload_json":"[42]"})");
  EXPECT_EQ(events[1].payload["subject"], "example.hello.ping");

  ASSERT_NE(table.call("cmd_register_js", {{"name", "example.page.ask"}}, ctx).value(), 0);
  auto queued = table.call(
      "capability_invoke",
      {{"capId", "example.hello"}, {"cmd", "ask_page"}, {"args", {{"q", "name?"}}}}, ctx);
  ASSERT_TRUE(queued) << queued.error();
  EXPECT_EQ(*queued, "queued");
  auto request = shell.wait_for("quarn-cmd-request", 0);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->payload["name"], "example.page.ask");
  EXPECT_EQ(request->payload["argsJson"], R"({"q":"name?"})");
  ASSERT_TRUE(table.call(
      "cmd_reply",
      {{"requestId", request->payload["requestId"]}, {"envelopeJson", R"({"ok":"Ada"})"}}, ctx));
  // The library publishes the page's answer from its own thread.
  std::optional<test_support::Event> answer;
  for (size_t i = 2; !answer || answer->payload["subject"] != "example.hello.answer"; ++i) {
    answer = shell.wait_for("quarn-bus-event", i);
    ASSERT_TRUE(answer);
  }
  EXPECT_EQ(answer->payload["payload_json"], R"({"ok":"Ada"})");
  auto stats = table.call("capability_invoke",
                          {{"capId", "example.hello"}, {"cmd", "stats"}, {"args", nullptr}}, ctx);
  ASSERT_TRUE(stats);
  EXPECT_EQ((*stats)["pings"], 1);
}

}  // namespace
}  // namespace veldra
