// Work handed to the main thread runs there, later (never inside the caller), in posting
// order, and not at all once the handle is closed.
#include "shell/main_thread.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace veldra::shell {
namespace {

using namespace std::chrono_literals;

// Turns the default main context until `done` or a generous bound of iterations with
// nothing to do is reached (a failing test then reports instead of hanging).
void spin_until(const std::function<bool()>& done) {
  for (int idle = 0; !done() && idle < 2000;) {
    if (!g_main_context_iteration(nullptr, FALSE)) {
      ++idle;
      std::this_thread::sleep_for(1ms);
    }
  }
}

// Runs whatever is already due, without waiting.
void drain() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

TEST(MainThread, WorkPostedOnTheMainThreadRunsLaterNotInline) {
  drain();
  MainThread main;
  EXPECT_TRUE(main.is_current());
  std::vector<int> order;
  main.post([&] { order.push_back(1); });
  main.post_idle([&] { order.push_back(3); });
  main.post([&] { order.push_back(2); });
  EXPECT_TRUE(order.empty());
  spin_until([&] { return order.size() == 3; });
  // Default priority before idle, each in posting order.
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(MainThread, WorkFromAnotherThreadRunsOnTheMainThread) {
  drain();
  MainThread main;
  const auto main_id = std::this_thread::get_id();
  std::vector<std::thread::id> ran_on;
  bool other_is_current = true;
  std::thread([&, main] {
    other_is_current = main.is_current();
    for (int i = 0; i < 3; ++i) main.post([&] { ran_on.push_back(std::this_thread::get_id()); });
  }).join();
  EXPECT_FALSE(other_is_current);
  EXPECT_TRUE(ran_on.empty());
  spin_until([&] { return ran_on.size() == 3; });
  ASSERT_EQ(ran_on.size(), 3u);
  for (auto id : ran_on) EXPECT_EQ(id, main_id);
}

TEST(MainThread, DelayedWorkWaitsForItsTime) {
  drain();
  MainThread main;
  bool ran = false;
  main.post_after(20ms, [&] { ran = true; });
  drain();
  EXPECT_FALSE(ran);
  spin_until([&] { return ran; });
  EXPECT_TRUE(ran);
}

TEST(MainThread, ClosingDropsQueuedAndLaterWorkAndFreesIt) {
  drain();
  MainThread main;
  auto witness = std::make_shared<int>(0);
  int ran = 0;
  main.post([&, witness] { ++ran; });
  main.post_after(1ms, [&, witness] { ++ran; });
  EXPECT_EQ(witness.use_count(), 3);
  main.close();
  main.post([&, witness] { ++ran; });
  // A copy held elsewhere (a thread that outlived the owner) sees the same state.
  MainThread copy = main;
  copy.post([&, witness] { ++ran; });
  spin_until([&] { return witness.use_count() == 1; });
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(witness.use_count(), 1);
}

}  // namespace
}  // namespace veldra::shell
