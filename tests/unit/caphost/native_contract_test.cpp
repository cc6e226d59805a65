// What a native library may rely on beyond single calls: which libraries are loaded at all,
// which library a registration belongs to and who may remove it, when removals take effect,
// and the version-2 table with its services.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "caphost/caphost.h"
#include "caphost/native_setup.h"
#include "commands/command_table.h"
#include "commands/module_commands.h"
#include "host_cmd/host_api.h"
#include "native_support.h"
#include "platform/paths.h"
#include "registry/registry.h"

namespace veldra {
namespace {

namespace fs = std::filesystem;
using caphost::CapabilityDecl;
using commands::Json;
using test_support::Fixture;
using test_support::fixture_path;
using test_support::loaded_in_process;
using test_support::LogCapture;
using test_support::NativeEnv;

// The declared version is 1 for every library here, fx_v2 included: the version of the table a
// library boots with is settled apart from the manifest's.
CapabilityDecl decl(std::string_view lib, std::string id, std::string eid) {
  return {std::move(eid), std::move(id), fixture_path(lib), 1};
}

// Runs any of the native commands the way page script reaches them, with a table built for this
// one call and the host in its context.
Result<commands::Json> call(CapHost* host, std::string_view name, const Json& args) {
  commands::CommandTable table;
  native::install_native_commands(table);
  commands::Context ctx;
  ctx.caphost = host;
  return table.call(name, args, ctx);
}

// Passes null as the arguments; the libraries in these tests are steered by the command name
// alone.
Result<commands::Json> invoke(CapHost* host, const std::string& cap, const std::string& cmd) {
  return call(host, "capability_invoke", {{"capId", cap}, {"cmd", cmd}, {"args", nullptr}});
}

// Withdraws what setup published, so later tests start without a bus or hub.
struct Unpublish {
  ~Unpublish() {
    host_bus::set_process_bus(nullptr);
    host_cmd::set_process_hub(nullptr);
  }
};

// fx_ctor is used by this test alone: nothing else in this program may load it.
TEST(NativeEnabled, ADisabledExtensionsLibraryIsNeverLoaded) {
  // Declared first and so destroyed last: the host in the final `state` is gone before the bus and
  // the hub are withdrawn.
  Unpublish unpublish;
  LogCapture log;
  const auto ctor = fixture_path("fx_ctor");
  std::vector<registry::ExtensionRecord> records(2);
  records[0].eid = "ext.off";
  records[0].capabilities = {{"ctor", ctor, 1}};
  records[1].eid = "ext.on";
  records[1].capabilities = {{"plain", fixture_path("fx_plain"), 1}};
  Registry registry("/nowhere/extensions", std::move(records));
  {
    // Only ext.on is enabled. Its capability must work while the disabled one answers like an
    // unknown id.
    native::NativeState state = native::setup_native(registry, nullptr, {"ext.on"});
    EXPECT_FALSE(loaded_in_process(ctor));
    EXPECT_EQ(invoke(state.caphost.get(), "ctor", "x").error(), "capability `ctor` is not registered");
    EXPECT_EQ(invoke(state.caphost.get(), "plain", "x").value(), "fx_plain");
    EXPECT_TRUE(log.has('I', "caphost: skip capability `ctor` (eid ext.off): extension is "
                             "disabled; " + platform::display(ctor) + " is not loaded"));
  }
  // Checked again after the state is destroyed, since tearing down must not load the library
  // either.
  EXPECT_FALSE(loaded_in_process(ctor));
  // Enabled, the same declaration is loaded: the check above can see a loaded library.
  native::NativeState state = native::setup_native(registry, nullptr, {"ext.on", "ext.off"});
  EXPECT_TRUE(loaded_in_process(ctor));
  // A count of one means the constructor ran for the second setup only. The disabled case has to
  // come first, because once loaded a library could no longer show that it had been left alone.
  EXPECT_EQ(Fixture("fx_ctor").count("constructor"), 1);
  EXPECT_EQ(invoke(state.caphost.get(), "ctor", "x").value(), "ctor");
}

// The list keeps the order of the file, b before a. A configuration that cannot be parsed enables
// nothing, so a damaged file leads to no native code being loaded rather than to all of it.
TEST(NativeEnabled, TheEnabledListComesFromTheShellConfiguration) {
  test_support::TempRoot root;
  fs::create_directories(root.path() / "storages");
  {
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // enabled_extensions reads it.
    std::ofstream(root.path() / "storages" / "config.json")
        << R"({"version":1,"extensions":["b","a"],"home":null})";
  }
  EXPECT_EQ(native::enabled_extensions(root.path()), (std::vector<std::string>{"b", "a"}));
  {
    std::ofstream(root.path() / "storages" / "config.json") << "{not json";
  }
  LogCapture log;
  EXPECT_TRUE(native::enabled_extensions(root.path()).empty());
  // The empty list is not silent: exactly one log line tells why no library is there.
  EXPECT_EQ(log.count_containing("; no native library is loaded"), 1u);
}

// The owner boots first (capability ids are booted in their order), then the caller's boot
// runs the owner's handler and callback: neither may register, since the booting library
// is the caller and the code is the owner's.
TEST(NativeOwnership, RegistrationsAreTiedToTheBootingLibraryAndRemovedOnlyByTheirOwner) {
  Fixture owner("fx_cross_owner"), caller("fx_cross_caller");
  owner.reset();
  caller.reset();
  LogCapture log;
  NativeEnv env(nullptr);
  CapHost host;
  // The ids a and b set the boot order, which the test needs: the caller's boot dispatches to a
  // command that the owner must have registered by then.
  host.load_all({decl("fx_cross_owner", "a", "ext.owner"), decl("fx_cross_caller", "b", "ext.caller")});
  host.boot_all();
  EXPECT_EQ(caller.text("boot.dispatch"), R"({"ok":"owner"})");
  // Both pieces of the owner's code really ran during the caller's boot, so the refusals below are
  // answers to actual attempts.
  EXPECT_EQ(owner.count("handler"), 1);
  EXPECT_EQ(owner.count("callback"), 1);
  // The library stores the returned id plus one, so an attempt that was refused reads 1.
  EXPECT_EQ(owner.u64("reg.from_handler"), 1u);  // 0 + 1: refused
  EXPECT_EQ(owner.u64("reg.from_callback"), 1u);
  for (const char* name : {"fx.cross.from_handler", "fx.cross.from_callback"}) {
    EXPECT_TRUE(log.has('W', std::string("host_cmd.register_native: name='") + name +
                                 "' rejected \u2014 register called outside boot context (no "
                                 "ext_free available); do all cmd_register inside quarn_ext_boot"));
  }

  // Another library cannot remove the owner's command, nor can page script.
  const uint64_t id = owner.u64("reg.cmd");
  ASSERT_NE(id, 0u);
  // The answer still comes from the owner's handler, so the command outlived the attempt to remove
  // it.
  EXPECT_EQ(invoke(&host, "b", "steal").value(), Json({{"ok", "owner"}}));
  // The caller used the right id, so it was refused for not being the owner and not for an unknown
  // number.
  EXPECT_EQ(caller.u64("stolen.id"), id);
  const std::string refused = "host_cmd.unregister: reg_id=" + std::to_string(id) +
                              " ('fx.cross.owner.cmd') belongs to the native library of "
                              "ext.owner; refused for ";
  EXPECT_TRUE(log.has('W', refused + "another native caller"));
  // Page script gets null and no error for a refused removal; the refusal shows only in the log.
  EXPECT_TRUE(call(&host, "cmd_unregister", {{"regId", id}})->is_null());
  EXPECT_TRUE(log.has('W', refused + "page script"));
  EXPECT_EQ(call(&host, "cmd_dispatch", {{"name", "fx.cross.owner.cmd"}, {"argsJson", ""}}).value(),
            "owner");
  // The owner can: from its own invoke, on the test thread.
  EXPECT_EQ(invoke(&host, "a", "drop").value(), "dropped");
  EXPECT_EQ(call(&host, "cmd_dispatch", {{"name", "fx.cross.owner.cmd"}, {"argsJson", ""}}).error(),
            "no handler registered for 'fx.cross.owner.cmd'");
}

// Gives each test a data root of its own and clean records for a version-1 and a version-2
// library. data_root_ is built from root_'s path, so root_ must stay above it. The hosts are
// locals of the tests and are destroyed before these members.
class NativeV2 : public ::testing::Test {
 protected:
  void SetUp() override {
    v2_.reset();
    v1_.reset();
  }
  Fixture v2_{"fx_v2"}, v1_{"fx_lifecycle"};
  test_support::TempRoot root_;
  platform::DataRootOverride data_root_{root_.path()};
  NativeEnv env_{nullptr};
};

// A library that offers both boot entries is booted through the newer one only, next to a
// version-1 library in the same host. The checks then follow the services of the version-2 table
// from the library's side.
TEST_F(NativeV2, VersionOneAndTwoLibrariesSideBySide) {
  LogCapture log;
  CapHost host;
  host.load_all({decl("fx_lifecycle", "one", "ext.one"), decl("fx_v2", "two", "ext.two")});
  host.boot_all();
  EXPECT_TRUE(log.has('I', "caphost: loaded capability `one` (eid ext.one) from " +
                               platform::display(fixture_path("fx_lifecycle")) + " (ext_abi=v1)"));
  EXPECT_TRUE(log.has('I', "caphost: loaded capability `two` (eid ext.two) from " +
                               platform::display(fixture_path("fx_v2")) + " (ext_abi=v2)"));
  EXPECT_TRUE(log.has('I', "caphost: boot OK for `two` (eid ext.two)"));
  EXPECT_EQ(v1_.count("boot"), 1);
  EXPECT_EQ(v2_.count("boot_v2"), 1);
  // Running both entries would register everything twice.
  EXPECT_EQ(v2_.count("boot_v1"), 0);

  auto* api = static_cast<const QuarnHostApiV2*>(v2_.ptr("api"));
  // `size` tells a library how much of the table it may read.
  EXPECT_EQ(api->size, sizeof(QuarnHostApiV2));
  EXPECT_STREQ(api->v1.eid, "ext.two");
  EXPECT_EQ(api->v1.abi_version, 1u);
  // The version-1 part holds the same entries as a version-1 table.
  auto* v1_api = static_cast<const HostApi*>(v1_.ptr("api.1"));
  EXPECT_EQ(api->v1.publish, v1_api->publish);
  EXPECT_EQ(api->v1.cmd_unregister, v1_api->cmd_unregister);
  // The size as the library itself recorded it. A change in the table's layout shows up here, even
  // when host and library are built from the same header.
  EXPECT_EQ(v2_.u64("size"), 96u);
  EXPECT_EQ(v2_.u64("has.storage"), 1u);
  EXPECT_EQ(v2_.u64("has.sync"), 1u);
  EXPECT_EQ(v2_.u64("has.main_thread"), 0u);  // no window: nothing to post to
  EXPECT_EQ(v2_.u64("has.storage_v2"), 0u);
  EXPECT_EQ(v2_.u64("has.unknown"), 0u);

  // Storage is the extension's own directory, the one page script's commands use.
  EXPECT_EQ(v2_.text("boot.read"), R"({"booted":true})");
  EXPECT_EQ(registry::read_extension_storage("ext.two", "boot/state.json").value(),
            R"({"booted":true})");
  EXPECT_EQ(invoke(&host, "two", "read").value(), Json({{"booted", true}}));
  EXPECT_EQ(invoke(&host, "two", "read_missing").value(), "null");
  EXPECT_EQ(invoke(&host, "two", "write_bad").value(), "refused");
  EXPECT_NE(v2_.text("write_bad.error").value_or(""), "");
  // The refused write must not have created anything beside the extension's own directory either.
  EXPECT_FALSE(fs::exists(root_.path() / "storages" / "escape"));
  EXPECT_EQ(invoke(&host, "one", "x").value(), "fx_lifecycle");
}

// The host's version picks the boot entry: at 1 the library's version-2 entry is left alone. Its
// version-1 entry then reports the missing service and returns 3, which is logged like every
// failed boot.
TEST_F(NativeV2, AnOlderHostBootsTheVersionOneEntryWhichSaysWhatItMisses) {
  LogCapture log;
  // The argument is the highest table version this host offers.
  CapHost host(1);
  host.load_all({decl("fx_v2", "two", "ext.two")});
  host.boot_all();
  EXPECT_EQ(v2_.count("boot_v2"), 0);
  EXPECT_EQ(v2_.count("boot_v1"), 1);
  EXPECT_TRUE(log.has('E', "[ext-native] needs a newer host for quarn.storage"));
  EXPECT_TRUE(log.has('W', "caphost: boot returned 3 for `two` (eid ext.two)"));
  EXPECT_EQ(log.count_containing("(ext_abi=v1)"), 1u);
}

// A storage call names its extension through the table it passes, so a library could claim another
// extension's files by editing a copy. The call must be refused and leave no directory behind.
TEST_F(NativeV2, StorageRefusesTablesTheHostDidNotBuild) {
  CapHost host;
  host.load_all({decl("fx_v2", "two", "ext.two")});
  host.boot_all();
  auto* api = static_cast<const QuarnHostApiV2*>(v2_.ptr("api"));
  auto* storage = static_cast<const QuarnStorageV1*>(api->get_service("quarn.storage", 1));
  ASSERT_NE(storage, nullptr);
  EXPECT_EQ(storage->size, sizeof(QuarnStorageV1));
  // The copy has the same functions and size as the real table and differs only in its address and
  // its eid.
  QuarnHostApiV2 forged = *api;
  forged.v1.eid = "ext.other";
  char* text = nullptr;
  EXPECT_NE(storage->write(&forged, "f.json", "1", &text), 0);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "quarn.storage: not a host table");
  // The error text is handed to the caller, who releases it through the table's own free.
  api->v1.free(text);
  EXPECT_FALSE(fs::exists(root_.path() / "storages" / "ext.other"));
}

// Stands in for a window's message queue. queue_posted is a plain function with no state of its
// own, so what it collects is kept here.
std::vector<std::pair<QuarnMainThreadFn, void*>> g_posted;
// Answering true means the function was accepted, which `post` turns into 0.
bool queue_posted(QuarnMainThreadFn fn, void* user_data) {
  g_posted.emplace_back(fn, user_data);
  return true;
}

// The service depends on the poster: absent without one, present once it is set and gone again
// when it is withdrawn.
TEST(NativeServices, MainThreadIsOfferedOnlyWhereSomethingRunsThePostedFunctions) {
  EXPECT_EQ(host_cmd::get_service("quarn.main_thread", 1), nullptr);
  host_cmd::set_main_thread_poster(&queue_posted);
  auto* main = static_cast<const QuarnMainThreadV1*>(host_cmd::get_service("quarn.main_thread", 1));
  ASSERT_NE(main, nullptr);
  int runs = 0;
  EXPECT_EQ(main->post([](void* n) { ++*static_cast<int*>(n); }, &runs), 0);
  // A null function is refused with 1 and never reaches the queue, which holds just one entry
  // below.
  EXPECT_EQ(main->post(nullptr, nullptr), 1);
  EXPECT_EQ(runs, 0);  // queued, not run on the posting thread
  ASSERT_EQ(g_posted.size(), 1u);
  // The test plays the main thread and runs the queued function with the user data it was posted
  // with.
  g_posted[0].first(g_posted[0].second);
  EXPECT_EQ(runs, 1);
  // The poster is shared by the whole process; left in place, it would offer later tests a service
  // that nothing runs.
  host_cmd::set_main_thread_poster(nullptr);
  g_posted.clear();
  EXPECT_EQ(host_cmd::get_service("quarn.main_thread", 1), nullptr);
  // A null name and version 0 are answered with null, like a service that does not exist.
  EXPECT_EQ(host_cmd::get_service(nullptr, 1), nullptr);
  EXPECT_EQ(host_cmd::get_service("quarn.sync", 0), nullptr);
}

// Publishers hammer one subject while the library, over and over, subscribes a fresh
// user_data, removes it with unsubscribe_wait and poisons it at once: no call may ever see
// the poison.
TEST_F(NativeV2, NoCallAfterUnsubscribeWaitReturnsEvenWhenUserDataIsFreedAtOnce) {
  CapHost host;
  host.load_all({decl("fx_v2", "two", "ext.two")});
  host.boot_all();
  ASSERT_EQ(v2_.count("boot_v2"), 1);
  ASSERT_TRUE(loaded_in_process(fixture_path("fx_v2")));
  const Fixture lib("fx_v2");
  // The casts must match the signatures in the library, since a symbol carries no type to check
  // them against.
  auto round = reinterpret_cast<int (*)(const char*)>(lib.symbol("fx_v2_round"));
  auto bury = reinterpret_cast<void (*)()>(lib.symbol("fx_v2_bury"));
  ASSERT_TRUE(round && bury);

  std::atomic<bool> stop{false};
  std::vector<std::thread> publishers;
  for (int t = 0; t < 4; ++t) {
    publishers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) host_bus::native_publish("fx.v2.stress", "1");
    });
  }
  int delivered = 0;
  constexpr int kRounds = 1500;
  // Each round runs on this thread while the four publishers keep sending to the same subject, so
  // removals meet calls in progress.
  for (int i = 0; i < kRounds; ++i) delivered += round("fx.v2.stress");
  stop = true;
  // Every publisher has to be finished before bury runs and the late calls are counted, or a call
  // could still be on its way.
  for (auto& t : publishers) t.join();
  bury();
  EXPECT_EQ(v2_.count("late"), 0);
  // With 1500 rounds the sum must exceed 750; without this the test would also pass if no
  // subscription had ever been called.
  EXPECT_GT(delivered, kRounds / 2);  // the subscriptions were really being called
}

// The callback removes its own subscription. If the removal waited for all running calls, it would
// wait for the one it is in, and the first publish would never return.
TEST_F(NativeV2, UnsubscribeWaitFromInsideTheCallbackDoesNotWaitForItself) {
  CapHost host;
  host.load_all({decl("fx_v2", "two", "ext.two")});
  host.boot_all();
  host_bus::native_publish("fx.v2.self", "1");
  host_bus::native_publish("fx.v2.self", "2");
  // The first message runs the callback and the second finds no subscription, so the count stays
  // at 1.
  EXPECT_EQ(v2_.count("self"), 1);
  // Shows that unsubscribe_wait came back inside the callback, not just that the callback was
  // entered.
  EXPECT_EQ(v2_.count("self.returned"), 1);
}

}  // namespace
}  // namespace veldra
