// Native callbacks and handlers that call back into the host: each of these would deadlock
// (or crash) if the bus or hub held a lock while running native code.
#include <gtest/gtest.h>

#include "caphost/caphost.h"
#include "native_support.h"

namespace veldra {
namespace {

using test_support::FakeShell;
using test_support::Fixture;
using test_support::LogCapture;
using test_support::NativeEnv;

class Reentrancy : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_.reset();
    caphost_.load_all({{"fx.reentrant", "fx.reentrant", fixture_.path(), 1}});
    caphost_.boot_all();
  }
  FakeShell shell_;
  NativeEnv env_{&shell_};
  Fixture fixture_{"fx_reentrant"};
  CapHost caphost_;
};

TEST_F(Reentrancy, CallbackPublishingToItsOwnSubjectRunsAgain) {
  host_bus::native_publish("fx.again", "{}");
  EXPECT_EQ(fixture_.count("again"), 3);
  EXPECT_EQ(shell_.events().size(), 3u);  // every nested publish reached the page too
}

TEST_F(Reentrancy, UnsubscribingInsideTheCallbackStopsLaterMessages) {
  host_bus::native_publish("fx.once", "1");
  host_bus::native_publish("fx.once", "2");
  EXPECT_EQ(fixture_.count("once"), 1);
  // Removed by its neighbour during a publish: once unsubscribe has returned, not even the
  // message under way reaches it.
  host_bus::native_publish("fx.pair", "1");
  host_bus::native_publish("fx.pair", "2");
  EXPECT_EQ(fixture_.count("pair.first"), 2);
  EXPECT_EQ(fixture_.count("pair.second"), 0);
}

TEST_F(Reentrancy, CallbackAndHandlerMayCallEveryEntry) {
  LogCapture log;
  host_bus::native_publish("fx.everything", R"({"n":7})");
  ASSERT_EQ(fixture_.count("everything.done"), 1);
  ASSERT_EQ(fixture_.count("reenter.done"), 1);
  EXPECT_EQ(fixture_.text("everything.envelope"), R"({"ok":{"ok":{"n":7}}})");
  EXPECT_EQ(fixture_.text("inner.payload"), R"({"n":7})");
  EXPECT_EQ(fixture_.u64("everything.register"), 0u);  // outside boot: refused
  EXPECT_TRUE(log.has('W', "[ext-native] inside a bus callback"));
  // The handler unregistered fx.reenter.temp while it ran.
  char* gone = host_cmd::native_dispatch("fx.reenter.temp", "");
  EXPECT_STREQ(gone, R"({"err":"no handler registered for 'fx.reenter.temp'"})");
  host_cmd::host_free(gone);
  std::vector<std::string> subjects;
  for (const auto& e : shell_.events()) subjects.push_back(e.payload["subject"]);
  EXPECT_EQ(subjects, (std::vector<std::string>{"fx.inner", "fx.from_handler", "fx.everything"}));
}

}  // namespace
}  // namespace veldra
