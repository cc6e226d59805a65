// The page event queue: one order for every producer, batches that empty it, the byte
// bound (a waiting producer goes on once a batch is taken, a non-waiting one is refused),
// an event larger than the bound, and closing at quit.
#include "shell_core/event_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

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
    Batch before;   // queued first (without waiting)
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

}  // namespace
}  // namespace veldra::shell
