#include "commands/module_commands.h"
#include "host_cmd/cmd_hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "caphost/native_setup.h"
#include "commands/command_table.h"
#include "native_support.h"
#include "platform/result.h"

namespace veldra::host_cmd {
namespace {

using commands::Json;
using test_support::FakeShell;
using test_support::LogCapture;
using test_support::NativeEnv;

std::atomic<int> g_frees{0};
void counting_free(char* s) {
  g_frees.fetch_add(1);
  std::free(s);
}
char* dup(const char* s) {
  return ::strdup(s);
}

// Answers its argument text as the envelope, so a test chooses the reply.
char* raw_handler(const char* args, void*) {
  return dup(args);
}
char* null_handler(const char*, void*) {
  return nullptr;
}
char* bad_utf8_handler(const char*, void*) {
  return dup("{\"ok\":\"\xC3\x28\"}");
}
// Answers {"ok":"<tag>"} where user_data points at the tag.
char* tag_handler(const char*, void* user_data) {
  std::string reply = std::string(R"({"ok":")") + static_cast<const char*>(user_data) + "\"}";
  return dup(reply.c_str());
}

// Registers natively as a booting library would.
uint64_t register_native(const char* name, QuarnCmdHandler handler, void* user_data = nullptr) {
  BootContext boot(counting_free);
  return native_register(name, handler, user_data);
}

Result<commands::Json> call(std::string_view name, const Json& args) {
  commands::CommandTable table;
  native::install_native_commands(table);
  commands::Context ctx;
  return table.call(name, args, ctx);
}

// A native caller's view of a dispatch: the envelope text, released the documented way.
std::string dispatch_text(const char* name, const char* args) {
  char* s = native_dispatch(name, args);
  EXPECT_NE(s, nullptr);
  std::string out = s ? s : "";
  host_free(s);
  return out;
}

TEST(CmdHubRegistration, OneHandlerPerNameWhateverItsKindAndIdsAreShared) {
  LogCapture log;
  NativeEnv env(nullptr);
  EXPECT_EQ(call("cmd_register_js", {{"name", "a"}}).value(), 1);
  EXPECT_EQ(register_native("a", raw_handler), 0u);
  EXPECT_TRUE(log.has('W', "host_cmd.register_native: name 'a' already registered; rejecting"));
  EXPECT_EQ(register_native("b", raw_handler), 2u);
  EXPECT_EQ(call("cmd_register_js", {{"name", "b"}}).value(), 0);
  EXPECT_TRUE(log.has('W', "host_cmd.register_js: name 'b' already registered; rejecting"));
  // Refusals used no id; names are case-sensitive; page script may register the empty name.
  EXPECT_EQ(call("cmd_register_js", {{"name", "B"}}).value(), 3);
  EXPECT_EQ(call("cmd_register_js", {{"name", ""}}).value(), 4);
  EXPECT_TRUE(log.has('T', "host_cmd.register_js: name='B' reg_id=3"));
  EXPECT_TRUE(log.has('T', "host_cmd.register_native: name='b' reg_id=2"));
}

TEST(CmdHubRegistration, NativeRegistrationNeedsTheBootContextAndAName) {
  LogCapture log;
  NativeEnv env(nullptr);
  EXPECT_EQ(native_register("outside", raw_handler, nullptr), 0u);
  EXPECT_TRUE(log.has('W',
                      "host_cmd.register_native: name='outside' rejected \u2014 register called "
                      "outside boot context (no ext_free available); do all cmd_register inside "
                      "quarn_ext_boot"));
  {
    BootContext boot(counting_free);
    EXPECT_EQ(native_register(nullptr, raw_handler, nullptr), 0u);
    EXPECT_EQ(native_register("", raw_handler, nullptr), 0u);
    // The context is per thread: another thread sees none.
    std::thread([] { EXPECT_EQ(native_register("other", raw_handler, nullptr), 0u); }).join();
    {
      BootContext nested(nullptr);
      EXPECT_EQ(native_register("nested", raw_handler, nullptr), 0u);
    }
    EXPECT_EQ(native_register("inside", raw_handler, nullptr), 1u);  // previous value restored
  }
  EXPECT_EQ(BootContext::current(), nullptr);
  EXPECT_EQ(log.count_containing("rejected \u2014 register called outside boot context"), 3u);
}

// Page script removes only page registrations and native code only its own library's; the
// page-script command answers null whatever happened.
TEST(CmdHubRegistration, UnregisterRemovesOnlyTheOwnersRegistrations) {
  LogCapture log;
  NativeEnv env(nullptr);
  const uint64_t js = call("cmd_register_js", {{"name", "js"}})->get<uint64_t>();
  const uint64_t native = register_native("native", raw_handler);
  // Not the owner: both stay.
  EXPECT_TRUE(call("cmd_unregister", {{"regId", native}})->is_null());
  native_unregister(js);
  EXPECT_TRUE(log.has('W', "host_cmd.unregister: reg_id=2 ('native') belongs to a native "
                           "library; refused for page script"));
  EXPECT_TRUE(log.has('W', "host_cmd.unregister: reg_id=1 ('js') belongs to page script; "
                           "refused for another native caller"));
  EXPECT_EQ(call("cmd_dispatch", {{"name", "native"}, {"argsJson", R"({"ok":1})"}}).value(), 1);
  EXPECT_EQ(call("cmd_register_js", {{"name", "js"}}).value(), 0);
  // A registration made for another library's free function belongs to that library.
  uint64_t foreign;
  {
    BootContext boot(reinterpret_cast<QuarnCapFreeFn>(&::free));  // the C library's image
    foreign = native_register("foreign", raw_handler, nullptr);
  }
  native_unregister(foreign);
  EXPECT_EQ(log.count_containing("('foreign') belongs to a native library; refused"), 1u);
  // The owners can; stray ids change nothing.
  for (uint64_t id : {uint64_t{0}, uint64_t{77}}) {
    EXPECT_TRUE(call("cmd_unregister", {{"regId", id}})->is_null());
    native_unregister(id);
  }
  EXPECT_TRUE(call("cmd_unregister", {{"regId", js}})->is_null());
  native_unregister(native);
  EXPECT_EQ(call("cmd_dispatch", {{"name", "native"}, {"argsJson", "{}"}}).error(),
            "no handler registered for 'native'");
  EXPECT_EQ(log.count_containing("host_cmd.unregister:"), 3u);
  // Both names are free again.
  EXPECT_NE(call("cmd_register_js", {{"name", "native"}}).value(), 0);
  EXPECT_NE(register_native("js", raw_handler), 0u);
}

// Dispatchers on several threads call a handler whose user_data is poisoned right after
// cmd_unregister_wait returns: no call may see the poison. A handler unregistering itself
// with the waiting form does not wait for its own call.
struct Box {
  std::atomic<bool> alive{true};
  std::atomic<long> calls{0};
};
std::atomic<long> g_late{0};
char* boxed_handler(const char*, void* user_data) {
  auto* box = static_cast<Box*>(user_data);
  if (!box->alive.load(std::memory_order_relaxed)) g_late.fetch_add(1);
  box->calls.fetch_add(1, std::memory_order_relaxed);
  return dup(R"({"ok":1})");
}
uint64_t g_self_reg = 0;
char* self_removing_handler(const char*, void*) {
  native_unregister_wait(g_self_reg);
  return dup(R"({"ok":"gone"})");
}

TEST(CmdHubRegistration, NoCallAfterUnregisterWaitReturns) {
  NativeEnv env(nullptr);
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) host_free(native_dispatch("boxed", ""));
    });
  }
  long delivered = 0;
  std::vector<std::unique_ptr<Box>> graveyard;
  constexpr int kRounds = 1500;
  for (int i = 0; i < kRounds; ++i) {
    auto box = std::make_unique<Box>();
    const uint64_t id = register_native("boxed", boxed_handler, box.get());
    ASSERT_NE(id, 0u);
    for (int spin = 0; spin < 100000 && box->calls.load() == 0; ++spin) std::this_thread::yield();
    native_unregister_wait(id);
    box->alive = false;  // as freeing it would
    delivered += box->calls.load() > 0;
    graveyard.push_back(std::move(box));
  }
  stop = true;
  for (auto& t : callers) t.join();
  EXPECT_EQ(g_late.load(), 0);
  EXPECT_GT(delivered, kRounds / 2);

  g_self_reg = register_native("self", self_removing_handler);
  EXPECT_EQ(dispatch_text("self", ""), R"({"ok":"gone"})");
  EXPECT_EQ(dispatch_text("self", ""), R"({"err":"no handler registered for 'self'"})");
}

struct EnvelopeCase {
  const char* reply;
  Result<Json> answer;
};

TEST(CmdDispatch, PageCommandReadsTheHandlersEnvelope) {
  NativeEnv env(nullptr);
  register_native("raw", raw_handler);
  const std::vector<EnvelopeCase> cases = {
      {R"({"ok":5})", Json(5)},
      {R"({"ok":null})", Json(nullptr)},
      {R"({"err":"x","ok":[1]})", Json::array({1})},  // "ok" is looked at first
      {R"({"ok":{"b":1,"a":2}})", Json::parse(R"({"b":1,"a":2})")},
      {R"({"err":"disk full"})", std::unexpected("disk full")},
      {R"({"err":""})", std::unexpected("")},
      {R"({"err":5})", std::unexpected("cmd error")},
      {R"([])", std::unexpected("cmd envelope missing ok/err: []")},
      {R"({"other":1})", std::unexpected(R"(cmd envelope missing ok/err: {"other":1})")},
      {R"("ok")", std::unexpected(R"(cmd envelope missing ok/err: "ok")")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto r = call("cmd_dispatch", {{"name", "raw"}, {"argsJson", c.reply}});
    ASSERT_EQ(r.has_value(), c.answer.has_value());
    if (r) {
      EXPECT_EQ(r->dump(), c.answer->dump());
    } else {
      EXPECT_EQ(r.error(), c.answer.error());
    }
  }
  for (const char* broken : {"nope", "", R"({"ok":1)", R"({"ok":1,"ok":2})"}) {
    SCOPED_TRACE(broken);
    auto r = call("cmd_dispatch", {{"name", "raw"}, {"argsJson", broken}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("malformed cmd envelope: ")) << r.error();
    EXPECT_GT(r.error().size(), std::strlen("malformed cmd envelope: "));
  }
}

TEST(CmdDispatch, FailuresReachPageAndNativeCallersAlike) {
  LogCapture log;
  NativeEnv env(nullptr);
  register_native("null", null_handler);
  register_native("bad", bad_utf8_handler);
  register_native("raw", raw_handler);
  g_frees = 0;

  EXPECT_EQ(call("cmd_dispatch", {{"name", "null"}, {"argsJson", ""}}).error(),
            "handler for 'null' returned null");
  EXPECT_EQ(dispatch_text("null", nullptr), R"({"err":"handler for 'null' returned null"})");
  EXPECT_EQ(g_frees.load(), 0);  // nothing to free

  EXPECT_EQ(call("cmd_dispatch", {{"name", "bad"}, {"argsJson", ""}}).error(),
            "handler reply not UTF-8");
  EXPECT_EQ(dispatch_text("bad", "{}"), R"({"err":"handler reply not UTF-8"})");
  EXPECT_EQ(g_frees.load(), 2);  // the invalid replies were still released, once each

  EXPECT_EQ(call("cmd_dispatch", {{"name", "nope"}, {"argsJson", ""}}).error(),
            "no handler registered for 'nope'");
  EXPECT_EQ(dispatch_text("no\"pe", ""), R"({"err":"no handler registered for 'no\"pe'"})");
  EXPECT_EQ(call("cmd_dispatch", {{"name", "raw"}, {"argsJson", std::string("{}\0", 3)}}).error(),
            "args_json contains NUL");

  // Success hands the envelope over untouched, whitespace and all.
  EXPECT_EQ(dispatch_text("raw", R"( {"ok" : 1} )"), R"( {"ok" : 1} )");
  EXPECT_TRUE(log.has('T', "host_cmd.dispatch: name='raw' args_bytes=12"));
  host_free(nullptr);
}

TEST(CmdDispatch, HandlersSeeTheirUserDataAndNativeTextIsMadeUtf8) {
  NativeEnv env(nullptr);
  static char tag[] = "mine";
  register_native("tagged", tag_handler, tag);
  register_native("caf\xEF\xBF\xBD", raw_handler);
  EXPECT_EQ(dispatch_text("tagged", ""), R"({"ok":"mine"})");
  // An invalid name and arguments from native code are converted, not refused.
  EXPECT_EQ(dispatch_text("caf\xC3", "\"\xFF\""), "\"\xEF\xBF\xBD\"");
}

TEST(CmdDispatch, WithoutAHubOnlyUnregisterSucceeds) {
  set_process_hub(nullptr);
  for (auto [name, args] : std::vector<std::pair<const char*, Json>>{
           {"cmd_register_js", {{"name", "a"}}},
           {"cmd_dispatch", {{"name", "a"}, {"argsJson", ""}}},
           {"cmd_reply", {{"requestId", 1}, {"envelopeJson", "{}"}}}}) {
    EXPECT_EQ(call(name, args).error(), "cmd bus not initialized") << name;
  }
  EXPECT_TRUE(call("cmd_unregister", {{"regId", 1}})->is_null());
  EXPECT_EQ(register_native("a", raw_handler), 0u);
  native_unregister(1);
  EXPECT_EQ(dispatch_text("a", ""), R"({"err":"cmd bus not initialized"})");
}

// A native library's thread calls a command page script registered; the test thread plays
// the main thread that delivers the page's cmd_reply.
TEST(CmdPageHandlers, NativeThreadWaitsForTheReplyDeliveredOnTheCommandThread) {
  LogCapture log;
  FakeShell shell;
  NativeEnv env(&shell);
  ASSERT_EQ(call("cmd_register_js", {{"name", "page.cmd"}}).value(), 1);

  auto caller =
      std::async(std::launch::async, [] { return dispatch_text("page.cmd", R"({"q":1})"); });
  auto request = shell.wait_for("quarn-cmd-request", 0);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->payload.dump(), R"({"requestId":1,"name":"page.cmd","argsJson":"{\"q\":1}"})");
  auto r = call("cmd_reply", {{"requestId", 1}, {"envelopeJson", R"({"ok":42})"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(caller.get(), R"({"ok":42})");
  EXPECT_TRUE(log.has('T', "host_cmd.dispatch_js: emit cmd-request name='page.cmd' request_id=1"));

  // The request is gone once answered.
  EXPECT_EQ(call("cmd_reply", {{"requestId", 1}, {"envelopeJson", "{}"}}).error(),
            "unknown request_id 1 (already timed out?)");
  EXPECT_EQ(call("cmd_reply", {{"requestId", 9}, {"envelopeJson", "{}"}}).error(),
            "unknown request_id 9 (already timed out?)");
}

TEST(CmdPageHandlers, UnansweredRequestTimesOutAndLeavesNothingBehind) {
  FakeShell shell;
  NativeEnv env(&shell, std::chrono::milliseconds(200));
  call("cmd_register_js", {{"name", "slow"}});
  std::string result;
  std::thread([&] { result = dispatch_text("slow", ""); }).join();
  EXPECT_EQ(result, R"({"err":"JS handler for 'slow' timed out after 200ms"})");
  auto request = shell.wait_for("quarn-cmd-request", 0);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->payload["argsJson"], "");
  EXPECT_EQ(call("cmd_reply", {{"requestId", 1}, {"envelopeJson", R"({"ok":1})"}}).error(),
            "unknown request_id 1 (already timed out?)");
}

// A reloaded page registers its handlers again; the old page's must be gone by then, and a
// caller waiting on the old page must not wait for the time-out.
TEST(CmdPageHandlers, APageThatWentAwayTakesItsHandlersAndWaitingCallsWithIt) {
  FakeShell shell;
  NativeEnv env(&shell);
  ASSERT_EQ(call("cmd_register_js", {{"name", "page.a"}}).value(), 1);
  ASSERT_EQ(call("cmd_register_js", {{"name", "page.b"}}).value(), 2);
  const uint64_t native_id = register_native("native.c", raw_handler);
  ASSERT_NE(native_id, 0u);

  auto caller = std::async(std::launch::async, [] { return dispatch_text("page.a", "{}"); });
  ASSERT_TRUE(shell.wait_for("quarn-cmd-request", 0));
  EXPECT_EQ(process_hub()->drop_page_handlers("page reloaded"), 2u);
  EXPECT_EQ(caller.get(), R"({"err":"page reloaded"})");

  // The new page's registrations are accepted; the native one stayed.
  EXPECT_EQ(call("cmd_register_js", {{"name", "page.a"}}).value(), native_id + 1);
  EXPECT_EQ(dispatch_text("native.c", R"({"ok":3})"), R"({"ok":3})");
  EXPECT_EQ(call("cmd_register_js", {{"name", "native.c"}}).value(), 0);
  // The old request can no longer be answered.
  EXPECT_EQ(call("cmd_reply", {{"requestId", 1}, {"envelopeJson", "{}"}}).error(),
            "unknown request_id 1 (already timed out?)");
}

TEST(CmdPageHandlers, DurationsAreWrittenAsTheTimeOutMessageShowsThem) {
  using std::chrono::milliseconds;
  EXPECT_EQ(format_duration(kReplyTimeout), "30s");
  EXPECT_EQ(format_duration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(format_duration(milliseconds(1250)), "1.25s");
  EXPECT_EQ(format_duration(milliseconds(200)), "200ms");
}

TEST(CmdPageHandlers, CallsThatCouldNeverBeAnsweredFailAtOnce) {
  FakeShell shell;
  NativeEnv env(&shell);
  call("cmd_register_js", {{"name", "page.cmd"}});
  // On the command thread the reply could never be delivered: no 30-second freeze.
  auto r = call("cmd_dispatch", {{"name", "page.cmd"}, {"argsJson", "{}"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "JS handler for 'page.cmd' cannot be awaited on the main thread: its cmd_reply is "
            "delivered there (dispatch from a thread of your own)");
  EXPECT_TRUE(shell.events().empty());

  // Without a shell no page can answer.
  NativeEnv headless(nullptr);
  call("cmd_register_js", {{"name", "page.cmd"}});
  std::string result;
  std::thread([&] { result = dispatch_text("page.cmd", ""); }).join();
  EXPECT_EQ(result, R"x({"err":"cmd hub app not wired (boot too early?)"})x");
}

// Registrations, dispatches and page replies racing from several threads (run under TSan
// by scripts/tsan.sh): ids unique, every waiting caller gets its own reply.
TEST(CmdHubConcurrency, RacingRegistrationsDispatchesAndRepliesStayConsistent) {
  FakeShell shell;
  NativeEnv env(&shell);
  constexpr int kThreads = 4, kRounds = 300, kPageCalls = 8;
  std::mutex ids_mutex;
  std::vector<uint64_t> ids;
  std::atomic<int> bad_answers{0};
  std::string first_bad;

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      BootContext boot(counting_free);
      std::vector<uint64_t> mine;
      for (int i = 0; i < kRounds; ++i) {
        std::string name = "n" + std::to_string(i % 10);
        uint64_t id = native_register(name.c_str(), raw_handler, nullptr);
        if (id != 0) mine.push_back(id);
        std::string reply = dispatch_text(name.c_str(), R"({"ok":1})");
        if (reply != R"({"ok":1})" &&
            reply != "{\"err\":\"no handler registered for '" + name + "'\"}") {
          std::lock_guard lock(ids_mutex);
          if (bad_answers++ == 0) first_bad = name + " -> " + reply;
        }
        if (id != 0 && i % 3 == t % 3) native_unregister(id);
      }
      std::lock_guard lock(ids_mutex);
      ids.insert(ids.end(), mine.begin(), mine.end());
    });
  }
  // Page-script callers wait while the test thread answers each request with its own id.
  call("cmd_register_js", {{"name", "page"}});
  std::vector<std::future<std::string>> callers;
  for (int i = 0; i < kPageCalls; ++i)
    callers.push_back(std::async(std::launch::async, [] { return dispatch_text("page", ""); }));
  for (int i = 0; i < kPageCalls; ++i) {
    auto request = shell.wait_for("quarn-cmd-request", static_cast<size_t>(i));
    ASSERT_TRUE(request);
    uint64_t id = request->payload["requestId"].get<uint64_t>();
    ASSERT_TRUE(call("cmd_reply",
                     {{"requestId", id}, {"envelopeJson", "{\"ok\":" + std::to_string(id) + "}"}}));
  }
  std::set<std::string> answers;
  for (auto& c : callers) answers.insert(c.get());
  for (auto& t : threads) t.join();

  EXPECT_EQ(bad_answers.load(), 0) << "first: " << first_bad;
  EXPECT_EQ(answers.size(), size_t{kPageCalls});  // each caller got a distinct reply
  for (int id = 1; id <= kPageCalls; ++id)
    EXPECT_TRUE(answers.contains("{\"ok\":" + std::to_string(id) + "}"));
  std::set<uint64_t> unique(ids.begin(), ids.end());
  EXPECT_EQ(unique.size(), ids.size());
}

}  // namespace
}  // namespace veldra::host_cmd
