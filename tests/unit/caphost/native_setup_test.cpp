/*
 * Runs native setup end to end: a registry of two extensions is turned into capability
 * declarations, then setup publishes a bus and a hub and boots the libraries. Page commands and
 * direct native calls are afterwards made to meet on that bus and hub. Both are process-wide and
 * stay published after the returned state is gone, so a test that runs setup must withdraw them
 * when it ends. The fixtures count their own calls, and exact counts need a reset before setup.
 */
#include "caphost/native_setup.h"

#include <gtest/gtest.h>

#include "commands/command_table.h"
#include "commands/module_commands.h"
#include "native_support.h"
#include "registry/registry.h"

namespace veldra::native {
namespace {

using commands::Json;
using test_support::FakeShell;
using test_support::Fixture;
using test_support::fixture_path;

// ext.a stands before ext.b, and ext.b lists plain before seven, so the declarations can show
// registry order and manifest order separately.
Registry make_registry() {
  std::vector<registry::ExtensionRecord> records(2);
  records[0].eid = "ext.a";
  records[0].capabilities = {{"good", fixture_path("fx_good"), 1}};
  records[1].eid = "ext.b";
  records[1].capabilities = {{"plain", fixture_path("fx_plain"), 1},
                             {"seven", fixture_path("fx_boot7"), 1}};
  return Registry("/nowhere/extensions", std::move(records));
}

// Withdraws what setup published, so later tests start without a bus or hub.
struct Unpublish {
  ~Unpublish() {
    host_bus::set_process_bus(nullptr);
    host_cmd::set_process_hub(nullptr);
  }
};

TEST(NativeSetup, DeclarationsFollowRegistryThenManifestOrder) {
  // The ids are passed in reverse, yet ext.a still comes first in the result: the order of this
  // list does not decide the order of declarations.
  auto decls = caphost::collect_declarations(make_registry(), {"ext.b", "ext.a"});
  ASSERT_EQ(decls.size(), 3u);
  EXPECT_EQ(decls[0].eid, "ext.a");
  EXPECT_EQ(decls[0].id, "good");
  EXPECT_EQ(decls[1].id, "plain");
  EXPECT_EQ(decls[2].id, "seven");
  EXPECT_EQ(decls[2].eid, "ext.b");
  EXPECT_EQ(decls[2].lib_path, fixture_path("fx_boot7"));
  EXPECT_EQ(decls[2].abi, 1u);
}

TEST(NativeSetup, PublishesBusAndHubThenBootsSoPageAndLibrariesMeet) {
  // Declared before the state, so it is destroyed after it and the libraries can still reach the
  // bus and hub while they halt.
  Unpublish unpublish;
  Fixture good("fx_good"), seven("fx_boot7");
  good.reset();
  seven.reset();
  FakeShell shell;
  Registry registry = make_registry();
  {
    // The inner block ends the state's life early, so the halt counts can be checked within the
    // test.
    NativeState state = setup_native(registry, &shell, {"ext.a", "ext.b"});
    EXPECT_EQ(host_bus::process_bus(), state.bus.get());
    EXPECT_EQ(host_cmd::process_hub(), state.hub.get());
    EXPECT_EQ(good.count("boot"), 1);
    EXPECT_EQ(seven.count("boot"), 1);
    // The library registered while booting: the hub existed before boot.
    EXPECT_EQ(good.u64("reg.echo"), 1u);

    commands::CommandTable table;
    install_native_commands(table);
    commands::Context ctx;
    // The context carries only the capability host here; dispatch and publish below find the hub
    // and bus that setup published.
    ctx.caphost = state.caphost.get();
    EXPECT_EQ(
        table.call("capability_invoke", {{"capId", "plain"}, {"cmd", "x"}, {"args", nullptr}}, ctx)
            .value(),
        "fx_plain");
    EXPECT_EQ(
        table.call("cmd_dispatch", {{"name", "fx.good.echo"}, {"argsJson", "[7]"}}, ctx).value(),
        Json::array({7}));
    ASSERT_TRUE(
        table.call("bus_publish", {{"subject", "fx.good.topic"}, {"payloadJson", "\"hi\""}}, ctx));
    EXPECT_EQ(good.text("topic.payload"), "\"hi\"");
    // The publish above reached both sides: the library's own subscription and, as one event, the
    // shell.
    ASSERT_EQ(shell.events().size(), 1u);
    EXPECT_EQ(shell.events()[0].name, "quarn-bus-event");
  }
  // Dropping the state halts the booted libraries; the bus and hub stay reachable.
  EXPECT_EQ(good.count("halt"), 1);
  EXPECT_EQ(seven.count("halt"), 1);
  EXPECT_NE(host_bus::process_bus(), nullptr);
  EXPECT_NE(host_cmd::process_hub(), nullptr);
}

TEST(NativeSetup, WithoutAShellNativeCallsStillWork) {
  Unpublish unpublish;
  Fixture good("fx_good");
  good.reset();
  Registry registry = make_registry();
  NativeState state = setup_native(registry, nullptr, {"ext.a", "ext.b"});
  host_bus::native_publish("fx.good.topic", "1");
  EXPECT_EQ(good.count("topic"), 1);
  char* reply = host_cmd::native_dispatch("fx.good.echo", "2");
  EXPECT_STREQ(reply, R"({"ok":2})");
  // The reply belongs to the caller and has to be given back through host_free.
  host_cmd::host_free(reply);
}

}  // namespace
}  // namespace veldra::native
