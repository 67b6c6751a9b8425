#include "http/blocking.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ondrel::http {
namespace {

TEST(BlockingPoolTest, RunsTheWorkAndRethrowsItsException) {
  int got = 0;
  EXPECT_TRUE(RunBlocking([&] { got = 42; }).ok());
  EXPECT_EQ(got, 42);
  EXPECT_THROW((void)RunBlocking([] { throw std::runtime_error("boom"); }), std::runtime_error);
}

TEST(BlockingPoolTest, PastThreadsAndQueueItAnswersServerBusy) {
  BlockingPoolLimits saved = GetBlockingPoolLimits();
  SetBlockingPoolLimits({2, 0});
  std::promise<void> releaseAll;
  std::shared_future<void> release = releaseAll.get_future().share();
  std::atomic<int> started{0}, finished{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&] {
      Error e = RunBlocking([&] {
        started.fetch_add(1);
        release.wait();
      });
      EXPECT_TRUE(e.ok()) << e.message();
      finished.fetch_add(1);
    });
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (started.load() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(started.load(), 2);
  // Both threads busy and no queue: refused at once, the work not run.
  bool ran = false;
  EXPECT_EQ(RunBlocking([&] { ran = true; }), ServerBusy());
  EXPECT_FALSE(ran);
  releaseAll.set_value();
  for (auto& t : callers) t.join();
  EXPECT_EQ(finished.load(), 2);
  SetBlockingPoolLimits(saved);
  EXPECT_TRUE(RunBlocking([] {}).ok());
}

}  // namespace
}  // namespace ondrel::http
