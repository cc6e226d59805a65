// The command thread: jobs one at a time in posting order, on one thread that is not the
// caller's; the quit's bounded wait, and nothing run after it began.
#include "shell_core/command_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

namespace veldra::shell {
namespace {

using namespace std::chrono_literals;

TEST(CommandThread, RunsJobsOneAtATimeInOrderOffTheCallingThread) {
  CommandThread commands;
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> inside{0}, most{0};
  std::promise<void> all_done;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(commands.post([&, i] {
      const int now = ++inside;
      most = std::max(most.load(), now);
      EXPECT_EQ(std::this_thread::get_id(), commands.id());
      {
        std::lock_guard lock(mutex);
        order.push_back(i);
      }
      --inside;
      if (i == 49) all_done.set_value();
    }));
  }
  all_done.get_future().wait();
  EXPECT_NE(commands.id(), std::this_thread::get_id());
  EXPECT_EQ(most.load(), 1);
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

TEST(CommandThread, StopDropsQueuedJobsAndWaitsOnlyAsLongAsAllowed) {
  auto commands = std::make_unique<CommandThread>();
  std::atomic<bool> release{false}, second_ran{false};
  std::promise<void> started;
  commands->post([&] {
    started.set_value();
    while (!release) std::this_thread::sleep_for(1ms);
  });
  commands->post([&] { second_ran = true; });
  started.get_future().wait();
  EXPECT_TRUE(commands->busy());
  // The running job does not end: the wait gives up and the thread is left to finish.
  EXPECT_FALSE(commands->stop(50ms));
  EXPECT_FALSE(commands->post([&] { second_ran = true; }));
  release = true;
  commands.reset();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(second_ran);

  CommandThread idle;
  EXPECT_FALSE(idle.busy());
  EXPECT_TRUE(idle.stop(2000ms));
}

}  // namespace
}  // namespace veldra::shell
