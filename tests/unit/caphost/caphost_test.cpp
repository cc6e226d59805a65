/*
 * Loads small fixture libraries into a CapHost and checks which ones are accepted, how they are
 * booted and halted, and how a call travels to a library and back. Most calls go through the
 * command table, so the tests see the messages that capability_invoke answers with. The libraries
 * leave counters, texts and pointers that a Fixture reads, which shows what happened on their
 * side. These records are reset before the host loads anything, and hosts often live in an inner
 * block so that the halts of their destruction can be counted after it.
 */
#include "caphost/caphost.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "caphost/native_setup.h"
#include "commands/command_table.h"
#include "commands/module_commands.h"
#include "native_support.h"
#include "platform/dynamic_library.h"
#include "platform/paths.h"
#include "platform/result.h"

namespace veldra {
namespace {

using caphost::CapabilityDecl;
using commands::Json;
using test_support::FakeShell;
using test_support::Fixture;
using test_support::fixture_path;
using test_support::LogCapture;
using test_support::NativeEnv;

// `abi` is the version the manifest claims, not the one the library reports: passing 3 for a
// library that reports 1 forces a mismatch.
CapabilityDecl decl(std::string_view lib, std::string id = "cap", std::string eid = "ext.one",
                    uint32_t abi = 1) {
  return {std::move(eid), std::move(id), fixture_path(lib), abi};
}

// Runs capability_invoke through a command table built for this one call. The host travels in the
// context; it may be null, which answers like an unknown capability.
Result<commands::Json> invoke(CapHost* host, const std::string& cap, const std::string& cmd,
                        const Json& args) {
  commands::CommandTable table;
  native::install_native_commands(table);
  commands::Context ctx;
  ctx.caphost = host;
  return table.call("capability_invoke", {{"capId", cap}, {"cmd", cmd}, {"args", args}}, ctx);
}

TEST(CapHostLoad, LibrariesFailingAChecksAreSkippedWithTheirReason) {
  test_support::TempRoot dir;
  // This file exists but is no library, so the loader fails on its content; absent.so below fails
  // because there is nothing to open.
  const auto not_a_library = dir.path() / "text.so";
  std::ofstream(not_a_library) << "plain text";
  const std::string loader(platform::kLibraryLoader);
  struct Case {
    CapabilityDecl decl;
    std::string reason_start;
  };
  // The first four libraries open and then fail a check whose message is the host's own, so it is
  // compared whole. The last two fail in the system's loader, whose wording varies, so just the
  // start up to the opening parenthesis is fixed.
  const std::vector<Case> cases = {
      {decl("fx_abi2"), "ABI mismatch: lib reports 2, manifest declares 1"},
      {decl("fx_lifecycle", "cap", "ext.one", 3),
       "ABI mismatch: lib reports 1, manifest declares 3"},
      {decl("fx_no_free"), "missing export `quarn_cap_free`"},
      {decl("fx_no_invoke_free"), "missing export `quarn_cap_invoke`"},
      {{"ext.one", "cap", dir.path() / "absent.so", 1},
       loader + " failed for " + platform::display(dir.path() / "absent.so") + " ("},
      {{"ext.one", "cap", not_a_library, 1},
       loader + " failed for " + platform::display(not_a_library) + " ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason_start);
    LogCapture log;
    CapHost host;
    host.load_all({c.decl});
    EXPECT_FALSE(host.contains("cap"));
    auto lines = log.lines();
    // A library that was opened has run its constructors: the log says so.
    const bool opened = !c.reason_start.starts_with(loader);
    const std::string prefix = opened ? "caphost: capability `cap` (eid ext.one) loaded but refused: "
                                      : "caphost: skip capability `cap` (eid ext.one): ";
    auto it = std::find_if(lines.begin(), lines.end(),
                           [&](const auto& l) { return l.message.starts_with(prefix); });
    // Must stop the test here, since the iterator is dereferenced next.
    ASSERT_NE(it, lines.end());
    EXPECT_EQ(it->code, 'W');
    const std::string reason = it->message.substr(prefix.size());
    EXPECT_TRUE(reason.starts_with(c.reason_start)) << reason;
    if (c.reason_start.starts_with(loader)) {
      EXPECT_TRUE(reason.ends_with(")"));
      // reason_start already holds the opening parenthesis, so with no text from the loader the
      // reason would be exactly one character longer, the closing one.
      EXPECT_GT(reason.size(), c.reason_start.size() + 1);  // carries the loader's own text
#ifdef _WIN32
      // The system's message, then its code: "... (os error <code>))".
      EXPECT_NE(reason.find(" (os error "), std::string::npos) << reason;
      EXPECT_TRUE(reason.ends_with("))")) << reason;
#endif
    } else {
      EXPECT_EQ(reason, c.reason_start);
    }
    EXPECT_EQ(log.count_containing("caphost: loaded capability"), 0u);
    // The two wordings exclude each other: a library that was opened must not be reported as
    // skipped, nor one that never opened as loaded.
    EXPECT_EQ(log.count_containing(opened ? "skip capability" : "loaded but refused"), 0u);
    // A refused library leaves no entry behind, so a call gets the same answer as for an id nobody
    // declared.
    EXPECT_EQ(invoke(&host, "cap", "x", Json::object()).error(),
              "capability `cap` is not registered");
  }
}

// A library with no lifecycle, an incomplete one or one of another version is still loaded and
// still answers calls; it just gets no boot and no halt.
TEST(CapHostLoad, LifecycleIsUsedOnlyWhenCompleteAndOfVersionOne) {
  struct Case {
    const char* lib;
    const char* lifecycle;
    const char* warning;  // nullptr: none
    // Also the number of halts expected once the host is destroyed.
    long boots;
  };
  const Case cases[] = {
      {"fx_lifecycle", "v1", nullptr, 1},
      {"fx_plain", "none", nullptr, 0},
      {"fx_partial", "none",
       "caphost: cap `cap` (eid ext.one) has only partial QUARN_EXT_ABI v1 symbols; skipping "
       "lifecycle",
       0},
      {"fx_ext_v2", "none",
       "caphost: cap `cap` (eid ext.one) ext_abi mismatch (lib=2, host=1); skipping lifecycle", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lib);
    Fixture fx(c.lib);
    fx.reset();
    LogCapture log;
    NativeEnv env(nullptr);
    {
      // The inner block ends the host while the fixture, the log and the environment are still
      // there, so its halts can be counted below.
      CapHost host;
      host.load_all({decl(c.lib)});
      host.boot_all();
      EXPECT_TRUE(log.has('I', "caphost: loaded capability `cap` (eid ext.one) from " +
                                   platform::display(fx.path()) + " (ext_abi=" + c.lifecycle +
                                   ")"));
      if (c.warning) {
        EXPECT_TRUE(log.has('W', c.warning));
      }
      // A library without any lifecycle symbols is normal and must not warn; a partial or
      // mismatched one warns exactly once.
      EXPECT_EQ(log.count_containing("skipping lifecycle"), c.warning ? 1u : 0u);
      EXPECT_EQ(fx.count("boot"), c.boots);
      // Loaded with or without a lifecycle, it answers.
      auto r = invoke(&host, "cap", "hello", Json::object());
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.lib);
      EXPECT_EQ(fx.count("halt"), 0);
    }
    EXPECT_EQ(fx.count("halt"), c.boots);  // destruction halts exactly the booted ones
  }
}

// A boot that returns non-zero is only reported: the capability stays registered and answers
// calls.
TEST(CapHostBoot, FailedBootIsLoggedAndChangesNothingElse) {
  Fixture fx("fx_boot7");
  fx.reset();
  LogCapture log;
  NativeEnv env(nullptr);
  {
    CapHost host;
    host.load_all({decl("fx_boot7", "seven", "ext.seven")});
    host.boot_all();
    EXPECT_TRUE(log.has('W', "caphost: boot returned 7 for `seven` (eid ext.seven)"));
    EXPECT_EQ(invoke(&host, "seven", "x", Json::object()).value(), "fx_boot7");
  }
  // The halt still runs after a failed boot, so a library must be able to halt from a
  // half-finished start.
  EXPECT_EQ(fx.count("halt"), 1);
}

// Two capabilities of one extension in one library are booted separately, each with its own
// HostApi. The library's counters are shared, so a single Fixture sees both boots and both halts.
TEST(CapHostBoot, EachCapabilityGetsItsOwnTableAlsoFromOneLibrary) {
  Fixture fx("fx_lifecycle");
  fx.reset();
  LogCapture log;
  NativeEnv env(nullptr);
  {
    CapHost host;
    host.load_all(
        {decl("fx_lifecycle", "first", "ext.same"), decl("fx_lifecycle", "second", "ext.same")});
    host.boot_all();
    ASSERT_EQ(fx.count("boot"), 2);
    // The library keeps the table pointer of each boot under a numbered key, in boot order.
    auto* a = static_cast<const HostApi*>(fx.ptr("api.1"));
    auto* b = static_cast<const HostApi*>(fx.ptr("api.2"));
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    EXPECT_EQ(a->abi_version, 1u);
    EXPECT_STREQ(a->eid, "ext.same");
    EXPECT_STREQ(b->eid, "ext.same");
    // Compares addresses, not text: the tables hold equal ids in separate strings.
    EXPECT_NE(a->eid, b->eid);
    EXPECT_TRUE(log.has('I', "caphost: boot OK for `first` (eid ext.same)"));
    EXPECT_TRUE(log.has('I', "caphost: boot OK for `second` (eid ext.same)"));
  }
  EXPECT_EQ(fx.count("halt"), 2);
}

// Replacement is decided while loading, before any boot, so the first library never starts and has
// nothing to halt.
TEST(CapHostBoot, LaterDeclarationOfAnIdWinsAndTheReplacedOneIsNeverBooted) {
  Fixture first("fx_lifecycle"), second("fx_boot7");
  first.reset();
  second.reset();
  LogCapture log;
  NativeEnv env(nullptr);
  {
    CapHost host;
    host.load_all({decl("fx_lifecycle", "dup", "ext.a"), decl("fx_boot7", "dup", "ext.b")});
    host.boot_all();
    // Both libraries pass their checks and are logged as loaded; only the warning tells that the
    // first one was displaced.
    EXPECT_EQ(log.count_containing("caphost: loaded capability `dup`"), 2u);
    EXPECT_TRUE(log.has('W',
                        "caphost: cap `dup` (eid ext.b) replaces the one declared by eid ext.a; "
                        "that one is not booted and answers no calls"));
    EXPECT_EQ(invoke(&host, "dup", "x", Json::object()).value(), "fx_boot7");
    EXPECT_EQ(first.count("boot"), 0);
    EXPECT_EQ(second.count("boot"), 1);
  }
  EXPECT_EQ(first.count("halt"), 0);
  EXPECT_EQ(second.count("halt"), 1);
}

// Page script and native libraries draw registration ids from one counter, and a refused
// registration answers 0 without using up a number. Here the page takes 1, the boot takes 2 and 3,
// the spawned thread and the late call get 0, and the next page registration is 4.
TEST(CapHostBoot, OnlyTheBootThreadMayRegisterAndIdsFollowTheSharedCounter) {
  Fixture fx("fx_thread_register");
  fx.reset();
  LogCapture log;
  NativeEnv env(nullptr);
  // Taking id 1 first shows that the library goes on from the shared counter instead of starting
  // its own.
  ASSERT_EQ(env.hub().register_js("page.first"), 1u);
  CapHost host;
  host.load_all({decl("fx_thread_register", "threads", "ext.threads")});
  host.boot_all();
  EXPECT_EQ(fx.u64("reg.first"), 2u);
  EXPECT_EQ(fx.u64("reg.second"), 3u);
  EXPECT_EQ(fx.u64("reg.thread"), 0u);
  EXPECT_TRUE(log.has('W',
                      "host_cmd.register_native: name='fx.thread.spawned' rejected \u2014 register "
                      "called outside boot context (no ext_free available); do all cmd_register "
                      "inside quarn_ext_boot"));
  // The kept table refuses registration once boot is over, on any thread.
  auto* api = static_cast<const HostApi*>(fx.ptr("api"));
  EXPECT_EQ(api->cmd_register("fx.after", nullptr, nullptr), 0u);
  EXPECT_EQ(env.hub().register_js("page.second"), 4u);
}

// Boots fx_good once per test. Members are destroyed in reverse order, so host_ goes first and
// halts the library while env_ and the shell it points to still exist; keep host_ last.
class CapHostInvoke : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must precede the load: the tests read what the library records during boot.
    fx_.reset();
    host_.load_all({decl("fx_good", "good", "ext.good")});
    host_.boot_all();
  }
  Fixture fx_{"fx_good"};
  FakeShell shell_;
  NativeEnv env_{&shell_};
  CapHost host_;
};

// The library receives text, not a Json value: keys sorted at every level and no spaces outside
// strings, so the same arguments give the same bytes.
TEST_F(CapHostInvoke, ArgumentsArriveAsCompactJsonWithSortedKeys) {
  LogCapture log;
  auto args = Json::parse(R"({"b": 1, "a": {"d": [1, 2], "c": "x y"}})");
  EXPECT_EQ(invoke(&host_, "good", "other", args).value(), "good");
  EXPECT_EQ(fx_.text("cmd"), "other");
  EXPECT_EQ(fx_.text("args"), R"({"a":{"c":"x y","d":[1,2]},"b":1})");
  // The size in the log is that of the compact text: the 33 bytes of the line above, not the
  // longer input.
  EXPECT_TRUE(log.has('T', "caphost.invoke: cap=`good` cmd=`other` args=33B"));
  EXPECT_TRUE(invoke(&host_, "good", "other", nullptr));
  EXPECT_EQ(fx_.text("args"), "null");
}

// A reply is an envelope whose `ok` wins over `err` whenever it is present, even when its value is
// null. An `err` that is not a string gives a general message, and an envelope with neither is
// quoted in the error.
TEST_F(CapHostInvoke, EnvelopeDecidesTheAnswer) {
  struct Case {
    Json args;  // echoed back by the library as its reply
    Result<Json> answer;
  };
  const std::vector<Case> cases = {
      {Json::parse(R"({"ok":null})"), Json(nullptr)},
      {Json::parse(R"({"ok":[1,"two"]})"), Json::parse(R"([1,"two"])")},
      {Json::parse(R"({"err":"x","ok":3})"), Json(3)},
      {Json::parse(R"({"err":"device busy"})"), std::unexpected("device busy")},
      {Json::parse(R"({"err":false})"), std::unexpected("capability error")},
      {Json::object(), std::unexpected("capability envelope missing ok/err: {}")},
      {Json("text"), std::unexpected(R"(capability envelope missing ok/err: "text")")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto r = invoke(&host_, "good", "raw", c.args);
    // Both sides must agree on success before either is dereferenced below.
    ASSERT_EQ(r.has_value(), c.answer.has_value());
    if (r) {
      EXPECT_EQ(r->dump(), c.answer->dump());
    } else {
      EXPECT_EQ(r.error(), c.answer.error());
    }
  }
  auto r = invoke(&host_, "good", "not_json", Json::object());
  ASSERT_FALSE(r);
  // The rest is the JSON parser's own text, so only the start is compared.
  EXPECT_TRUE(r.error().starts_with("malformed capability envelope: ")) << r.error();
}

// Each reply the library hands out goes back to its free function exactly once, whether or not the
// host can use it; a null reply is not passed to it.
TEST_F(CapHostInvoke, LibraryFailuresBecomeMessagesAndEveryReplyIsFreedOnce) {
  // Counting starts here, so frees made during set-up do not matter.
  const long frees_before = fx_.count("free");
  EXPECT_EQ(invoke(&host_, "good", "null", Json::object()).error(),
            "capability `good` returned null (alloc failure / hard panic)");
  EXPECT_EQ(fx_.count("free"), frees_before);
  EXPECT_EQ(invoke(&host_, "good", "bad_utf8", Json::object()).error(),
            "capability `good` returned invalid UTF-8: invalid utf-8 sequence of 3 bytes from "
            "index 7");
  // The unusable reply is freed too, although the caller gets only an error.
  EXPECT_EQ(fx_.count("free"), frees_before + 1);
  EXPECT_EQ(invoke(&host_, "good", "other", Json::object()).value(), "good");
  EXPECT_EQ(fx_.count("free"), frees_before + 2);

  EXPECT_EQ(invoke(&host_, "nope", "x", Json::object()).error(),
            "capability `nope` is not registered");
  EXPECT_EQ(invoke(nullptr, "good", "x", Json::object()).error(),
            "capability `good` is not registered");
  // The explicit length keeps the NUL inside the string; built from the bare literal it would end
  // after the a.
  EXPECT_EQ(invoke(&host_, "good", std::string("a\0b", 3), Json::object()).error(),
            "cmd contains NUL");
  // Both texts hold a NUL and the error names the command, which fixes the order of the two
  // checks.
  EXPECT_EQ(host_.invoke("good", std::string("a\0", 2), std::string("\0", 1)).error(),
            "cmd contains NUL");
  EXPECT_EQ(host_.invoke("good", "raw", std::string("{\0}", 3)).error(), "args_json contains NUL");
  // The calls refused since the last count produced no reply, so nothing more was freed.
  EXPECT_EQ(fx_.count("free"), frees_before + 2);
}

TEST_F(CapHostInvoke, BootTimeRegistrationsAndSubscriptionsWork) {
  // Command ids and subscription ids are counted apart: the first of each is 1.
  EXPECT_EQ(fx_.u64("reg.echo"), 1u);
  EXPECT_EQ(fx_.u64("reg.echo2"), 2u);
  EXPECT_EQ(fx_.u64("sub.topic"), 1u);
  char* reply = host_cmd::native_dispatch("fx.good.echo", R"({"x":1})");
  EXPECT_STREQ(reply, R"({"ok":{"x":1}})");
  // The reply belongs to the caller and must be released with the host's own function.
  host_cmd::host_free(reply);
  EXPECT_NE(fx_.ptr("echo.user_data"), nullptr);  // the user_data given at registration
  host_bus::native_publish("fx.good.topic", "[3]");
  // The count is read right after publishing, without waiting: the callback has run by the time
  // native_publish returns.
  EXPECT_EQ(fx_.count("topic"), 1);
  EXPECT_EQ(fx_.text("topic.payload"), "[3]");
}

// Waiting here would hang forever, because the page's reply needs the very thread that is waiting.
// The dispatch must therefore fail before the page is asked.
TEST_F(CapHostInvoke, DispatchToAPageCommandFromInsideInvokeFailsAtOnce) {
  ASSERT_NE(env_.hub().register_js("fx.page.cmd"), 0u);
  // capability_invoke runs on the command thread, like every page-script command.
  auto r = invoke(&host_, "good", "dispatch", Json::object());
  ASSERT_TRUE(r) << r.error();
  // The invoke itself succeeds and carries the failed dispatch as its value. The last piece needs
  // the x delimiter, since its text contains a parenthesis followed by a quote, which would end a
  // plain raw string.
  EXPECT_EQ(r->dump(),
            R"({"err":"JS handler for 'fx.page.cmd' cannot be awaited on the main thread: its )"
            R"x(cmd_reply is delivered there (dispatch from a thread of your own)"})x");
  // No event reached the shell, so the page never saw the command.
  EXPECT_TRUE(shell_.events().empty());
}

// The index is where the bad sequence starts, and the length counts the bytes that could still
// have begun a valid character. Input that simply ends too early is called incomplete instead.
TEST(Utf8Error, NamesTheFirstBadSequenceLikeTheDecoder) {
  struct Case {
    std::string bytes;
    std::optional<std::string> message;
  };
  // For E2 82 41 the first two bytes fit a three-byte character and 41 does not, so the length is
  // 2. For ED A0 80 the second byte is already outside the range allowed after ED, so the length
  // is 1. The same E2 82 at the end of the input is incomplete.
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", std::nullopt},
      {"\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xC3\x28", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},          // overlong
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // surrogate
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // > U+10FFFF
      {"\xE2\x82\x41", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"x\xF0\x9F\x98\x41", "invalid utf-8 sequence of 3 bytes from index 1"},
      {"a\xE2\x82", "incomplete utf-8 byte sequence from index 1"},
      {"ab\xF0", "incomplete utf-8 byte sequence from index 2"},
      {"\xC3", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(caphost::utf8_error(c.bytes), c.message) << c.bytes;
}

}  // namespace
}  // namespace veldra
