#include "base/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <semaphore>
#include <thread>
#include <vector>

namespace ondrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A Suspension that parks its thread on a semaphore: it exercises the Event's coroutine path
// (registration, a Wake that comes before Suspend, late Wakes) without a coroutine runtime.
class SemaphoreSuspension : public Suspension {
 public:
  void Suspend(SteadyTime deadline) override {
    suspends++;
    (void)sem_.try_acquire_until(deadline);
  }
  void Wake() override { sem_.release(); }
  std::atomic<int> suspends{0};

 private:
  std::counting_semaphore<1 << 20> sem_{0};
};

TEST(Event, ThreadWaitSetAndTimeout) {
  Event timeout;
  auto t0 = Clock::now();
  EXPECT_FALSE(timeout.WaitUntil(t0 + 30ms));
  EXPECT_GE(Clock::now() - t0, 30ms);

  Event ev;
  std::thread setter([&] {
    std::this_thread::sleep_for(10ms);
    ev.Set();
    ev.Set();  // a second Set is harmless
  });
  EXPECT_TRUE(ev.Wait());
  EXPECT_TRUE(ev.IsSet());
  setter.join();
}

TEST(Event, StopTokenEndsTheWait) {
  for (bool suspended : {false, true}) {
    std::stop_source src;
    Event ev;
    SemaphoreSuspension s;
    std::atomic<bool> result{true};
    std::thread waiter([&] {
      std::optional<ScopedSuspension> scope;
      if (suspended) scope.emplace(&s);
      result = ev.WaitUntil(kNoDeadline, src.get_token());
    });
    std::this_thread::sleep_for(20ms);
    src.request_stop();
    waiter.join();
    EXPECT_FALSE(result) << "suspended=" << suspended;
  }
}

// A token stopped before the wait begins runs its callback at registration, on the waiting
// thread itself: the wait must return at once instead of deadlocking on its own lock.
TEST(Event, AlreadyStoppedTokenReturnsAtOnce) {
  for (bool suspended : {false, true}) {
    std::stop_source src;
    src.request_stop();
    Event ev;
    SemaphoreSuspension s;
    std::optional<ScopedSuspension> scope;
    if (suspended) scope.emplace(&s);
    EXPECT_FALSE(ev.WaitUntil(kNoDeadline, src.get_token())) << "suspended=" << suspended;
    ev.Set();
    EXPECT_TRUE(ev.WaitUntil(kNoDeadline, src.get_token())) << "suspended=" << suspended;
  }
}

TEST(Event, SuspendedWaiterIsWokenAndTimesOut) {
  SemaphoreSuspension s;
  ScopedSuspension scope(&s);
  ASSERT_EQ(CurrentSuspension(), &s);

  auto t0 = Clock::now();
  Event never;
  EXPECT_FALSE(never.WaitUntil(t0 + 20ms));
  EXPECT_GE(Clock::now() - t0, 20ms);

  for (int i = 0; i < 200; i++) {
    Event ev;
    std::thread setter([&] { ev.Set(); });
    EXPECT_TRUE(ev.Wait());
    setter.join();
  }
  Event pre;
  pre.Set();
  int before = s.suspends;
  EXPECT_TRUE(pre.Wait());
  EXPECT_EQ(s.suspends, before) << "a set event must not suspend";
}

TEST(SharedMutex, ExclusiveCompletesUnderSteadyReaders) {
  SharedMutex mu;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 16; i++) {
    readers.emplace_back([&] {
      while (!stop) {
        mu.lock_shared();
        std::this_thread::sleep_for(200us);  // a read that holds the lock across a round trip
        mu.unlock_shared();
      }
    });
  }
  std::this_thread::sleep_for(20ms);
  for (int i = 0; i < 20; i++) {
    // Far more than a fair grant needs; a reader-preferring lock never grants it here.
    if (!mu.try_lock_until(Clock::now() + 10s)) FAIL() << "writer starved, round " << i;
    mu.unlock();
  }
  stop = true;
  for (auto& t : readers) t.join();
}

TEST(SharedMutex, TimedOutWriterLetsTheReadersBehindItIn) {
  SharedMutex mu;
  mu.lock_shared();
  std::atomic<bool> readerIn{false};
  std::thread writer([&] { EXPECT_FALSE(mu.try_lock_until(Clock::now() + 50ms)); });
  std::this_thread::sleep_for(10ms);
  std::thread reader([&] {
    mu.lock_shared();  // queued behind the writer
    readerIn = true;
    mu.unlock_shared();
  });
  writer.join();
  reader.join();
  EXPECT_TRUE(readerIn);
  EXPECT_FALSE(mu.try_lock());
  mu.unlock_shared();
  if (!mu.try_lock()) FAIL() << "the lock is free";
  EXPECT_FALSE(mu.try_lock_shared());
  mu.unlock();
}

TEST(SharedMutex, ExclusionHoldsUnderMixedLoad) {
  SharedMutex mu;
  int value = 0;  // written under the exclusive lock only
  std::atomic<int> inside{0};
  std::atomic<bool> bad{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 2000; i++) {
        if ((i + t) % 4 == 0) {
          mu.lock();
          if (inside.fetch_add(1) != 0) bad = true;
          value++;
          inside.fetch_sub(1);
          mu.unlock();
        } else {
          mu.lock_shared();
          if (inside.load() != 0) bad = true;
          mu.unlock_shared();
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_FALSE(bad);
  EXPECT_EQ(value, 8 * 2000 / 4);
}

}  // namespace
}  // namespace ondrel
