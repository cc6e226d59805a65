/*
 * Tests the host bus through its two entrances, the native functions libraries call and the page's
 * publish command. A publish goes to the native subscribers of exactly that subject, in
 * subscription order, and also to the shell as one page event. Both entrances find the bus through
 * the process-wide pointer, so each test sets up its own environment or clears the pointer first.
 * The last tests race threads and hold a publish midway, to check that ids stay unique and that
 * unsubscribing takes effect at once.
 */
#include "commands/module_commands.h"
#include "host_bus/host_bus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "caphost/native_setup.h"
#include "commands/command_table.h"
#include "native_support.h"

namespace veldra::host_bus {
namespace {

using test_support::FakeShell;
using test_support::LogCapture;
using test_support::NativeEnv;

// What one test subscriber saw; user_data points at one of these.
struct Inbox {
  explicit Inbox(std::string n = "", std::vector<std::string>* o = nullptr)
      : name(std::move(n)), order(o) {}
  std::string name;
  std::vector<std::string>* order;  // shared across inboxes: who was called when
  std::vector<std::string> payloads;
};

void record(const char* payload, void* user_data) {
  auto* inbox = static_cast<Inbox*>(user_data);
  // Copies the text, so the inbox does not depend on the pointer once the callback has returned.
  inbox->payloads.emplace_back(payload);
  if (inbox->order) inbox->order->push_back(inbox->name);
}

Result<commands::Json> call(std::string_view name, const commands::Json& args) {
  commands::CommandTable table;
  native::install_native_commands(table);
  commands::Context ctx;
  // The context is left empty: the publish command reaches the bus that is published for the
  // process.
  return table.call(name, args, ctx);
}

TEST(HostBus, DeliversToExactSubjectOnlyInSubscriptionOrder) {
  LogCapture log;
  FakeShell shell;
  NativeEnv env(&shell);
  std::vector<std::string> order;
  Inbox first("first", &order), second("second", &order), other("other", &order);
  ASSERT_NE(native_subscribe("music.play", record, &first), 0u);
  ASSERT_NE(native_subscribe("music.play", record, &second), 0u);
  ASSERT_NE(native_subscribe("music.stop", record, &other), 0u);

  native_publish("music.play", R"({"track":1})");
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(first.payloads, std::vector<std::string>{R"({"track":1})"});
  // The payload `{"track":1}` is 11 bytes long; the third subscriber listens to another subject
  // and is not counted.
  EXPECT_TRUE(
      log.has('T', "host_bus.publish: subject='music.play' native_subs=2 payload_bytes=11"));

  // No wildcard, prefix or case folding.
  for (const char* near_miss : {"Music.play", "music.play.more", "music", "music.pla"})
    native_publish(near_miss, "{}");
  // Still the two entries of the first publish, so none of the near misses reached a subscriber.
  EXPECT_EQ(order.size(), 2u);

  // One page event per publish, subscribers or not, keys in order.
  auto events = shell.events();
  // One real publish and four near misses make five events; index 2 is therefore the second near
  // miss.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].name, "quarn-bus-event");
  EXPECT_EQ(events[0].payload.dump(), R"({"subject":"music.play","payload_json":"{\"track\":1}"})");
  EXPECT_EQ(events[2].payload["subject"], "music.play.more");
}

TEST(HostBus, IdsCountFromOneAndRefusalsConsumeNone) {
  NativeEnv env(nullptr);
  Inbox inbox;
  // Zero is the refusal value and never a valid id. After three refusals the first accepted call
  // still gets 1.
  EXPECT_EQ(native_subscribe("", record, &inbox), 0u);
  EXPECT_EQ(native_subscribe(nullptr, record, &inbox), 0u);
  EXPECT_EQ(native_subscribe("a", nullptr, &inbox), 0u);
  EXPECT_EQ(native_subscribe("a", record, &inbox), 1u);
  EXPECT_EQ(native_subscribe("a", record, &inbox), 2u);  // same callback again: its own id
  EXPECT_EQ(native_subscribe("b", record, &inbox), 3u);
  native_publish("a", "x");
  // Both subscriptions on "a" are called although they share callback and inbox; the one on "b" is
  // not.
  EXPECT_EQ(inbox.payloads.size(), 2u);
}

TEST(HostBus, UnsubscribeRemovesOnlyThatSubscriptionAndIgnoresStrayIds) {
  NativeEnv env(nullptr);
  Inbox kept("kept"), dropped("dropped");
  uint64_t keep_id = native_subscribe("s", record, &kept);
  uint64_t drop_id = native_subscribe("s", record, &dropped);
  native_unsubscribe(drop_id);
  // An id already removed, zero and an id never given out must all be ignored without touching the
  // remaining subscription.
  for (uint64_t stray : {drop_id, uint64_t{0}, uint64_t{999}}) native_unsubscribe(stray);
  native_publish("s", "1");
  EXPECT_EQ(kept.payloads, std::vector<std::string>{"1"});
  EXPECT_TRUE(dropped.payloads.empty());
  // A subject whose list emptied still works for new subscribers.
  native_unsubscribe(keep_id);
  Inbox late("late");
  native_subscribe("s", record, &late);
  native_publish("s", "2");
  EXPECT_EQ(late.payloads, std::vector<std::string>{"2"});
  EXPECT_EQ(kept.payloads.size(), 1u);
}

TEST(HostBus, NativeEntryHandlesNullAndEmptyTextAndReplacesInvalidUtf8) {
  FakeShell shell;
  NativeEnv env(&shell);
  Inbox plain("plain"), odd("odd");
  native_subscribe("s", record, &plain);
  // 0xFF is not valid UTF-8 and is replaced by U+FFFD, whose bytes are EF BF BD. Publishing to the
  // subject spelled with those bytes therefore reaches this subscriber.
  native_subscribe("bad\xFF", record, &odd);  // stored as "bad\uFFFD"

  // A null payload is delivered as empty text, while a null subject drops the publish altogether.
  native_publish("s", nullptr);
  native_publish(nullptr, "ignored");
  native_publish("", "ignored");
  // 0xC3 needs a second byte that never comes, so it too is replaced by EF BF BD.
  native_publish("s", "caf\xC3");
  native_publish("bad\xEF\xBF\xBD", "reached");

  EXPECT_EQ(plain.payloads, (std::vector<std::string>{"", "caf\xEF\xBF\xBD"}));
  EXPECT_EQ(odd.payloads, std::vector<std::string>{"reached"});
  auto events = shell.events();
  ASSERT_EQ(events.size(), 3u);  // the null and empty subjects published nothing
  EXPECT_EQ(events[0].payload["payload_json"], "");
}

TEST(HostBus, PayloadWithNulSkipsNativeSubscribersButStillReachesThePage) {
  LogCapture log;
  FakeShell shell;
  NativeEnv env(&shell);
  Inbox inbox;
  native_subscribe("s", record, &inbox);
  // The length is given because a plain literal would end at the NUL. A native callback gets only
  // a char pointer and would see just "a", so it is skipped rather than handed a shortened
  // payload.
  auto r = call("bus_publish", {{"subject", "s"}, {"payloadJson", std::string("a\0b", 3)}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  EXPECT_TRUE(inbox.payloads.empty());
  EXPECT_TRUE(log.has('W', "host_bus: publish 's' payload contains NUL; native subs skipped"));
  auto events = shell.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["payload_json"], std::string("a\0b", 3));
}

TEST(HostBus, PagePublishAcceptsEmptySubjectAndDeliversToNativeSubscribers) {
  FakeShell shell;
  NativeEnv env(&shell);
  Inbox inbox;
  native_subscribe("page.said", record, &inbox);
  ASSERT_TRUE(call("bus_publish", {{"subject", "page.said"}, {"payloadJson", "[1]"}}));
  // The page may publish on the empty subject, which the native entry drops; no native subscriber
  // can exist for it.
  ASSERT_TRUE(call("bus_publish", {{"subject", ""}, {"payloadJson", ""}}));
  EXPECT_EQ(inbox.payloads, std::vector<std::string>{"[1]"});
  auto events = shell.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].payload.dump(), R"({"subject":"","payload_json":""})");
}

TEST(HostBus, WithoutABusEverythingIsRefusedQuietly) {
  set_process_bus(nullptr);
  Inbox inbox;
  EXPECT_EQ(native_subscribe("s", record, &inbox), 0u);
  native_publish("s", "x");
  native_unsubscribe(1);
  // The native functions can only return 0 or do nothing, but the page gets an error it can show.
  auto r = call("bus_publish", {{"subject", "s"}, {"payloadJson", "x"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "bus not initialized");
}

// Publishers, subscribers and unsubscribers racing on shared subjects (run under TSan by
// scripts/tsan.sh): ids stay unique, and every publish reaches each subscription that
// lives for the whole run exactly once.
std::atomic<long> g_steady_hits{0};
void count_steady(const char*, void*) {
  // Relaxed order is enough: the total is read only after all threads are joined.
  g_steady_hits.fetch_add(1, std::memory_order_relaxed);
}
void ignore(const char*, void*) {}

TEST(HostBusConcurrency, RacingPublishSubscribeUnsubscribeKeepIdsUniqueAndDeliveryExact) {
  NativeEnv env(nullptr);
  g_steady_hits = 0;
  const std::vector<std::string> subjects = {"t0", "t1", "t2", "t3"};
  std::mutex ids_mutex;
  std::vector<uint64_t> ids;
  // These four subscriptions are never removed, so each publish must hit exactly one of them. No
  // lock is needed yet, as no other thread runs.
  for (const auto& s : subjects) ids.push_back(native_subscribe(s.c_str(), count_steady, nullptr));

  constexpr int kPublishers = 4, kChurners = 3, kRounds = 2000;
  std::vector<std::thread> threads;
  for (int p = 0; p < kPublishers; ++p) {
    threads.emplace_back([&, p] {
      // Publisher p starts at subject p and moves on each round, so the publishers keep crossing
      // on the same four subjects.
      for (int i = 0; i < kRounds; ++i) native_publish(subjects[(p + i) % 4].c_str(), "{}");
    });
  }
  for (int c = 0; c < kChurners; ++c) {
    threads.emplace_back([&, c] {
      std::vector<uint64_t> mine;
      for (int i = 0; i < kRounds; ++i) {
        uint64_t id = native_subscribe(subjects[(c + i) % 4].c_str(), ignore, nullptr);
        mine.push_back(id);
        // On each odd round the id from the round before is removed: at i = 1 that is mine[0], at
        // i = 3 mine[2]. Half of the 2000 stay, so lists both grow and shrink during the
        // publishes.
        if (i % 2 == 1) native_unsubscribe(mine[mine.size() - 2]);
      }
      // Ids are gathered locally and merged once under the lock, so the lock does not slow the
      // race being tested.
      std::lock_guard lock(ids_mutex);
      ids.insert(ids.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();

  // 4 publishers times 2000 rounds gives 8000 hits; fewer means a lost delivery, more a doubled
  // one.
  EXPECT_EQ(g_steady_hits.load(), long{kPublishers} * kRounds);
  std::set<uint64_t> unique(ids.begin(), ids.end());
  // 4 steady ids and 3 times 2000 others make 6004; a duplicate would shrink the set.
  EXPECT_EQ(unique.size(), ids.size());
  EXPECT_EQ(unique.count(0), 0u);
}

// A publish took its copy of the list before the unsubscribe; the subscriber before the
// removed one holds the publish up until unsubscribe has returned. The removed one must not
// be called: nothing starts after unsubscribe returns.
struct Gatekeeper {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool release = false;
};
void hold(const char*, void* user_data) {
  auto* g = static_cast<Gatekeeper*>(user_data);
  std::unique_lock lock(g->mutex);
  g->entered = true;
  g->changed.notify_all();
  // The predicate covers spurious wakeups and a release that came before the wait began.
  g->changed.wait(lock, [&] { return g->release; });
}

TEST(HostBus, NoCallStartsAfterUnsubscribeReturnsEvenForAPublishUnderWay) {
  NativeEnv env(nullptr);
  Gatekeeper keeper;
  Inbox removed("removed"), kept("kept");
  // Subscribed first, so it is called first and blocks the publish before either inbox is reached.
  ASSERT_NE(native_subscribe("s", hold, &keeper), 0u);
  const uint64_t id = native_subscribe("s", record, &removed);
  ASSERT_NE(native_subscribe("s", record, &kept), 0u);
  // Needs its own thread, because the publish does not return until the keeper is released.
  std::thread publisher([] { native_publish("s", "1"); });
  {
    std::unique_lock lock(keeper.mutex);
    // Once entered is true, the publish is inside the first callback and the other two are still
    // to come.
    keeper.changed.wait(lock, [&] { return keeper.entered; });
  }
  // Must return while that callback is still blocked: if it waited for the whole publish, the test
  // would hang, since release is set only afterwards.
  native_unsubscribe(id);
  {
    std::lock_guard lock(keeper.mutex);
    keeper.release = true;
  }
  keeper.changed.notify_all();
  // The join comes before the inboxes are read, as they have no lock of their own.
  publisher.join();
  EXPECT_TRUE(removed.payloads.empty());
  // The later subscriber still gets its payload, so removing one entry does not cut the publish
  // short.
  EXPECT_EQ(kept.payloads, std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace veldra::host_bus
