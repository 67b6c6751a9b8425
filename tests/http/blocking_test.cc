#include "http/blocking.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/pinned.h"

namespace ondrel::http {
namespace {

TEST(BlockingPoolTest, RunsTheWorkAndRethrowsItsException) {
  int got = 0;
  EXPECT_TRUE(RunBlocking([&] { got = 42; }).ok());
  EXPECT_EQ(got, 42);
  EXPECT_THROW((void)RunBlocking([] { throw std::runtime_error("boom"); }), std::runtime_error);
}

// Work started now and awaited later runs meanwhile; its exception comes out of Wait, and the
// destructor waits for work nobody awaited.
TEST(BlockingPoolTest, AStartedCallRunsWhileTheCallerGoesOnAndEndsInWait) {
  std::promise<void> startedP, releaseP;
  std::shared_future<void> release = releaseP.get_future().share();
  std::atomic<bool> finished{false};
  {
    BlockingCall call;
    ASSERT_TRUE(call.Start([&] {
                      startedP.set_value();
                      release.wait();
                      finished = true;
                    })
                    .ok());
    startedP.get_future().wait();  // runs although nobody waits for it yet
    EXPECT_FALSE(finished.load());
    releaseP.set_value();
    call.Wait();
    EXPECT_TRUE(finished.load());
    call.Wait();  // nothing running: returns at once

    ASSERT_TRUE(call.Start([] { throw std::runtime_error("boom"); }).ok());
    EXPECT_THROW(call.Wait(), std::runtime_error);

    finished = false;
    ASSERT_TRUE(call.Start([&] {
                      std::this_thread::sleep_for(std::chrono::milliseconds(20));
                      finished = true;
                    })
                    .ok());
  }
  EXPECT_TRUE(finished.load());  // the destructor waited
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

// A burst of short jobs from many callers at once queues for the kept threads; work stuck
// behind long jobs still gets threads of its own, up to the bound.
TEST(BlockingPoolTest, ABurstOfShortJobsStartsNoThreadWhileStuckWorkGetsOne) {
  BlockingPoolLimits saved = GetBlockingPoolLimits();
  SetBlockingPoolLimits({64, 1024});
  ASSERT_TRUE(RunBlocking([] {}).ok());  // the kept threads are up
  const size_t kept = BlockingPoolThreads();
  ASSERT_GE(kept, 1u);

  std::atomic<int> done{0};
  std::promise<void> goAll;
  std::shared_future<void> go = goAll.get_future().share();
  std::vector<std::thread> callers;
  for (int i = 0; i < 100; ++i) {
    callers.emplace_back([&] {
      go.wait();
      for (int k = 0; k < 20; ++k) {
        int x = 0;
        EXPECT_TRUE(RunBlocking([&] { x = k; }).ok());
        EXPECT_EQ(x, k);
      }
      done.fetch_add(1);
    });
  }
  goAll.set_value();
  for (auto& t : callers) t.join();
  EXPECT_EQ(done.load(), 100);
  // A few may join the kept threads (a pool thread preempted for a while on a loaded machine
  // looks like stuck work), never one per caller.
  EXPECT_LE(BlockingPoolThreads(), kept + 16);

  // Every kept thread held by work that does not end: the next job is not left waiting.
  std::promise<void> releaseAll;
  std::shared_future<void> release = releaseAll.get_future().share();
  std::atomic<int> stuck{0};
  std::vector<std::thread> holders;
  const size_t holding = BlockingPoolThreads();
  ASSERT_LT(holding, 64u);
  for (size_t i = 0; i < holding; ++i) {
    holders.emplace_back([&] {
      EXPECT_TRUE(RunBlocking([&] {
                    stuck.fetch_add(1);
                    release.wait();
                  }).ok());
    });
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (stuck.load() < static_cast<int>(holding) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(stuck.load(), static_cast<int>(holding));
  bool ran = false;
  EXPECT_TRUE(RunBlocking([&] { ran = true; }).ok());
  EXPECT_TRUE(ran);
  EXPECT_GT(BlockingPoolThreads(), holding);
  releaseAll.set_value();
  for (auto& t : holders) t.join();
  SetBlockingPoolLimits(saved);
}

// Stop lets the running job end, joins the pool threads and refuses later work as busy (without
// running it); Start takes work again.
TEST(BlockingPoolTest, StopWaitsForTheRunningJobEndsTheThreadsAndRefusesLaterWork) {
  ASSERT_TRUE(RunBlocking([] {}).ok());  // the kept threads are up
  ASSERT_GE(BlockingPoolThreads(), 1u);
  std::promise<void> startedP;
  std::atomic<bool> finished{false};
  BlockingCall call;
  ASSERT_TRUE(call.Start([&] {
                    startedP.set_value();
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    finished = true;
                  })
                  .ok());
  startedP.get_future().wait();

  BlockingPoolComponent().Stop();
  EXPECT_TRUE(finished.load());  // Stop waited for it
  EXPECT_EQ(BlockingPoolThreads(), 0u);
  bool ran = false;
  Error refused = RunBlocking([&] { ran = true; });
  EXPECT_TRUE(refused.Is(ErrorCode::kBusy));
  EXPECT_EQ(refused.message(), "server busy");
  EXPECT_FALSE(ran);
  BlockingCall later;
  EXPECT_TRUE(later.Start([&] { ran = true; }).Is(ErrorCode::kBusy));
  later.Wait();
  EXPECT_FALSE(ran);
  call.Wait();
  BlockingPoolComponent().Stop();  // again: nothing left to wait for

  ASSERT_TRUE(BlockingPoolComponent().Start().ok());
  EXPECT_TRUE(RunBlocking([&] { ran = true; }).ok());
  EXPECT_TRUE(ran);
  EXPECT_GE(BlockingPoolThreads(), 1u);
  BlockingPoolComponent().Stop();
  EXPECT_EQ(BlockingPoolThreads(), 0u);
  ASSERT_TRUE(BlockingPoolComponent().Start().ok());  // for the tests after this one
}

// A job that outlasts Stop's bound does not hold Stop: Stop returns while the job still runs,
// the job ends normally afterwards, and its thread is joined by a later Start.
TEST(BlockingPoolTest, StopGivesUpOnAJobPastItsBound) {
  std::promise<void> startedP, releaseP;
  std::shared_future<void> release = releaseP.get_future().share();
  std::atomic<bool> finished{false};
  BlockingCall call;
  ASSERT_TRUE(call.Start([&] {
                    startedP.set_value();
                    release.wait();
                    finished = true;
                  })
                  .ok());
  startedP.get_future().wait();

  BlockingPoolComponent().Stop();  // returns although the job waits for us
  EXPECT_FALSE(finished.load());
  EXPECT_EQ(BlockingPoolThreads(), 1u);  // the thread still in the job
  EXPECT_TRUE(RunBlocking([] {}).Is(ErrorCode::kBusy));
  releaseP.set_value();
  call.Wait();
  EXPECT_TRUE(finished.load());
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (BlockingPoolThreads() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(BlockingPoolThreads(), 0u);  // it left once its job ended
  ASSERT_TRUE(BlockingPoolComponent().Start().ok());
  EXPECT_TRUE(RunBlocking([] {}).ok());
}

// The bound follows the cores the process may use (its affinity mask, as taskset sets it), not
// the machine's: 4 threads a core, at least 16. Each statement runs in a fresh child process,
// pinned there before the pool's first use.
TEST(BlockingPoolTest, ThreadBoundIsSizedFromTheUsableCoresOfAPinnedChild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    int cores;
    int threads;
  } cases[] = {{1, 16}, {2, 16}, {5, 20}, {6, 24}};
  for (const auto& c : cases) {
    if (testing::AffinityCores() < c.cores) continue;
    SCOPED_TRACE(c.cores);
    EXPECT_EXIT(
        {
          if (!testing::PinToFirstCores(c.cores)) _exit(255);
          _exit(static_cast<int>(GetBlockingPoolLimits().threads));
        },
        ::testing::ExitedWithCode(c.threads), "");
  }
}

}  // namespace
}  // namespace ondrel::http
