// The page event queue: one order for every producer, batches that empty it, the byte
// bound (a waiting producer goes on once a batch is taken, a non-waiting one is refused),
// an event larger than the bound, closing at quit, a consumer that is away waiting for a
// producer, and the encoding the page reads.
#include "shell_core/event_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "host_bus/host_bus.h"
#include "host_bus/native_context.h"
#include "shell_api/shell.h"

namespace veldra::shell {
namespace {

using namespace std::chrono_literals;
using Pushed = EventQueue::Pushed;
using Batch = std::vector<std::string>;

TEST(EventQueue, OnlyTheFirstEventOfABatchAsksForOneAndBatchesKeepEmissionOrder) {
  EventQueue q(1024);
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.push("a", false), Pushed::first);
  EXPECT_EQ(q.push("b", true), Pushed::queued);
  EXPECT_EQ(q.push("c", false), Pushed::queued);
  EXPECT_EQ(q.take(), (Batch{"a", "b", "c"}));
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.take(), Batch{});
  EXPECT_EQ(q.push("d", false), Pushed::first);
  EXPECT_EQ(q.take(), Batch{"d"});
}

TEST(EventQueue, ManyThreadsKeepEachOnesOrderAndLoseNothing) {
  EventQueue q(64);  // small: producers keep waiting on one another and on the batches
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) q.push(std::to_string(t) + ":" + std::to_string(i), true);
    });
  }
  std::vector<int> next(kThreads, 0);
  int seen = 0;
  while (seen < kThreads * kEach) {
    for (const auto& e : q.take()) {
      const int t = e[0] - '0';
      ASSERT_EQ(e, std::to_string(t) + ":" + std::to_string(next[t])) << "out of order";
      ++next[t];
      ++seen;
    }
    std::this_thread::yield();
  }
  for (auto& p : producers) p.join();
  EXPECT_TRUE(q.empty());
  EXPECT_LE(q.peak_bytes(), 64u);
}

TEST(EventQueue, TheBoundRefusesOrHoldsBackAndAnOversizedEventStillGoesAlone) {
  struct Case {
    const char* what;
    Batch before;  // queued first (without waiting)
    std::string next;
    Pushed expected;  // for a push that may not wait
  };
  const Case cases[] = {
      {"fits exactly", {"12345"}, "67890", Pushed::queued},
      {"one byte over", {"12345", "678"}, "90a", Pushed::refused},
      {"larger than the bound, queue empty", {}, std::string(25, 'x'), Pushed::first},
      {"anything behind an oversized one", {std::string(25, 'x')}, "y", Pushed::refused},
  };
  for (const auto& c : cases) {
    EventQueue q(10);
    for (const auto& e : c.before) q.push(e, false);
    EXPECT_EQ(q.push(c.next, false), c.expected) << c.what;
  }

  // A producer that may wait is held until the batch is taken, then queued behind nothing.
  EventQueue q(10);
  q.push("1234567890", false);
  std::atomic<bool> returned{false};
  auto waiting = std::async(std::launch::async, [&] {
    const Pushed r = q.push("abc", true);
    returned = true;
    return r;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load()) << "a full queue was not waited out";
  EXPECT_EQ(q.take(), Batch{"1234567890"});
  EXPECT_EQ(waiting.get(), Pushed::first);
  EXPECT_EQ(q.take(), Batch{"abc"});
  EXPECT_EQ(q.peak_bytes(), 10u);
}

TEST(EventQueue, ClosingReleasesWaitersAndRefusesLaterEvents) {
  EventQueue q(4);
  q.push("full", false);
  auto waiting = std::async(std::launch::async, [&] { return q.push("more", true); });
  std::this_thread::sleep_for(20ms);
  q.close();
  EXPECT_EQ(waiting.get(), Pushed::refused);
  EXPECT_EQ(q.push("x", true), Pushed::refused);
  EXPECT_EQ(q.push("x", false), Pushed::refused);
  EXPECT_EQ(q.take(), Batch{"full"});
}

TEST(EventQueue, AnAwayConsumerLetsWaitersGoOnAndHoldsThemAgainOnceBack) {
  EventQueue q(4);
  q.push("full", false);
  auto waiting = std::async(std::launch::async, [&] { return q.push("more", true); });
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(q.producers_waiting());
  q.set_consumer_away(true);
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready) << "the waiter was not let go";
  EXPECT_EQ(waiting.get(), Pushed::queued);
  // Away, a producer that may not wait is still refused beyond the bound.
  EXPECT_EQ(q.push("x", false), Pushed::refused);
  EXPECT_EQ(q.take(), (Batch{"full", "more"}));
  EXPECT_EQ(q.peak_bytes(), 8u);

  q.set_consumer_away(false);
  q.push("full", false);
  auto held = std::async(std::launch::async, [&] { return q.push("more", true); });
  EXPECT_EQ(held.wait_for(50ms), std::future_status::timeout) << "back, the bound no longer held";
  EXPECT_EQ(q.take(), Batch{"full"});
  EXPECT_EQ(held.get(), Pushed::first);
}

// The shell's side of the bus for the test: every event queued as the window shell queues
// it, waiting for room on any thread but the loop's.
class QueueShell final : public Shell {
 public:
  explicit QueueShell(EventQueue& q) : q_(q) {}
  void emit(std::string_view, const nlohmann::ordered_json& payload) override {
    q_.push(payload.value("payload_json", ""), !host_bus::loop_thread::is_this_thread());
  }
  void exit(int) override {}

 private:
  EventQueue& q_;
};

struct Flood {
  host_bus::HostBus* bus;
  std::promise<void> entered;
  int count;
};

// A native subscriber that publishes far more than the queue holds from inside its callback.
void flood_callback(const char*, void* user) {
  auto* f = static_cast<Flood*>(user);
  f->entered.set_value();
  for (int i = 0; i < f->count; ++i) f->bus->publish("flood", std::to_string(i));
}

// The loop thread unsubscribes and waits for a callback that is itself waiting for room in
// the full queue: without the away notice both would wait for ever.
TEST(EventQueue, TheLoopThreadWaitingForAPublishingCallbackDoesNotDeadlock) {
  EventQueue q(16);
  QueueShell shell(q);
  host_bus::HostBus bus(&shell);
  Flood flood{&bus, {}, 200};
  const uint64_t sub = bus.subscribe_native("start", &flood_callback, &flood);
  ASSERT_NE(sub, 0u);
  std::future<void> entered = flood.entered.get_future();

  std::thread publisher([&] { bus.publish("start", "go"); });
  std::promise<void> loop_done;
  std::thread loop([&] {
    host_bus::loop_thread::mark_this_thread();
    host_bus::loop_thread::set_away_listener(
        +[](bool away, void* queue) { static_cast<EventQueue*>(queue)->set_consumer_away(away); },
        &q);
    entered.wait();
    bus.unsubscribe_wait(sub);
    host_bus::loop_thread::set_away_listener(nullptr, nullptr);
    loop_done.set_value();
  });
  const bool finished = loop_done.get_future().wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(finished) << "the loop thread and the publisher wait for each other";
  if (!finished) q.close();  // lets both go, so that the test ends
  loop.join();
  publisher.join();
  if (!finished) return;

  // Nothing was lost and the order held, beyond the bound while the loop thread was away.
  Batch expected;
  for (int i = 0; i < flood.count; ++i) expected.push_back(std::to_string(i));
  expected.push_back("go");
  EXPECT_EQ(q.take(), expected);
  EXPECT_GT(q.peak_bytes(), 16u);
}

// Reads the single-quoted JavaScript string literal that batch_script hands to the page
// back into the text the page's JSON.parse receives; fails on what a literal cannot hold.
std::string js_literal_text(const std::string& script) {
  static const std::string head = "window.__VELDRA__&&window.__VELDRA__._dispatchAll('";
  EXPECT_EQ(script.rfind(head, 0), 0u) << script;
  EXPECT_TRUE(script.ends_with("');")) << script;
  std::string out;
  for (size_t i = head.size(); i + 3 < script.size(); ++i) {
    const char c = script[i];
    EXPECT_NE(c, '\'') << "an unescaped quote ends the literal early";
    EXPECT_NE(c, '\n');
    EXPECT_NE(c, '\r');
    EXPECT_FALSE(script.compare(i, 3, "\xe2\x80\xa8") == 0 ||
                 script.compare(i, 3, "\xe2\x80\xa9") == 0);
    if (c != '\\') {
      out += c;
      continue;
    }
    const char e = script[++i];
    if (e == 'n')
      out += '\n';
    else if (e == 'r')
      out += '\r';
    else if (e == 'u') {
      const unsigned cp = std::stoul(script.substr(i + 1, 4), nullptr, 16);
      EXPECT_TRUE(cp == 0x2028 || cp == 0x2029) << "unexpected escape " << cp;
      out += cp == 0x2028 ? "\xe2\x80\xa8" : "\xe2\x80\xa9";
      i += 4;
    } else {
      EXPECT_TRUE(e == '\\' || e == '\'') << "unknown escape " << e;
      out += e;
    }
  }
  return out;
}

TEST(EventEncoding, WhatThePageParsesIsTheEventsAsEmittedInOrder) {
  using Json = nlohmann::ordered_json;
  using namespace std::string_literals;
  // Texts that break a quoted literal or JSON when not escaped, and text that is not UTF-8.
  const std::string hostile[] = {
      "plain",
      "it's \"quoted\" \\ back\\slashed",
      "nul\0, tab\t, newline\n, return\r, escape\x1b end"s,
      "line\xe2\x80\xa8separator\xe2\x80\xa9paragraph",
      "\xf0\x9f\x98\x80 emoji and \xc3\xa9",
      "'); alert(1); ('",
      "\\u0041 stays six characters",
  };
  std::vector<std::string> entries;
  Json expected = Json::array();
  for (const auto& text : hostile) {
    entries.push_back(bus_event_entry("quarn-bus-event", text, text + "!"));
    expected.push_back("quarn-bus-event");
    expected.push_back(Json{{"subject", text}, {"payload_json", text + "!"}});
    const Json payload = {{"text", text}, {"list", {1, text}}};
    entries.push_back(event_entry(text, payload));
    expected.push_back(text);
    expected.push_back(payload);
  }
  const Json parsed = Json::parse(js_literal_text(batch_script(entries)));
  ASSERT_EQ(parsed.size(), expected.size());
  for (size_t i = 0; i < parsed.size(); ++i) EXPECT_EQ(parsed[i], expected[i]) << "element " << i;

  // Bytes that are not UTF-8 arrive replaced, as JSON text must be valid UTF-8.
  const Json bad =
      Json::parse(js_literal_text(batch_script({bus_event_entry("e", "a\xff", "\xc3")})));
  EXPECT_EQ(bad[1]["subject"], "a\xef\xbf\xbd");
  EXPECT_EQ(bad[1]["payload_json"], "\xef\xbf\xbd");
  EXPECT_EQ(Json::parse(js_literal_text(batch_script({}))), Json::array());
}

}  // namespace
}  // namespace veldra::shell
