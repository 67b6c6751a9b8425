#include "redis/subscriber.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "redis/pool.h"
#include "support/redis_server.h"

namespace ondrel::redis {
namespace {

using namespace std::chrono_literals;

constexpr char kPattern[] = "__keyspace@0__:file:*";

// What a subscriber told its consumer, for the test thread to wait on.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Notification> got;
  std::vector<std::string> events;  // "subscribed" and "lost: <cause>" in order
  std::atomic<long> count{0};

  void attach(SubscriberOptions& o) {
    o.onMessages = [this](std::vector<Notification>& batch) {
      EXPECT_FALSE(batch.empty());
      std::lock_guard l(mu);
      count += static_cast<long>(batch.size());
      for (auto& n : batch) got.push_back(std::move(n));
      cv.notify_all();
    };
    o.onSubscribed = [this] {
      std::lock_guard l(mu);
      events.push_back("subscribed");
      cv.notify_all();
    };
    o.onLost = [this](const Error& cause) {
      std::lock_guard l(mu);
      events.push_back("lost: " + cause.message());
      cv.notify_all();
    };
  }
  // Waits until `pred` holds (checked under the lock); false after 20 s.
  template <class Pred>
  bool waitFor(Pred pred) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 20s, pred);
  }
  size_t subscriptions() {
    size_t n = 0;
    for (auto& e : events) n += e == "subscribed";
    return n;
  }
  bool hasChannel(const std::string& channel) {
    for (auto& n : got) {
      if (n.channel == channel) return true;
    }
    return false;
  }
};

class SubscriberTest : public ondrel::testing::RedisTest {
 protected:
  SubscriberOptions Opts() {
    SubscriberOptions o;
    o.addr = redis().address();
    o.patterns = {kPattern};
    o.backoffMin = 20ms;
    o.backoffMax = 200ms;
    rec_.attach(o);
    return o;
  }
  void Set(const std::string& key) { ASSERT_EQ(redis().Cli("SET " + key + " v"), "OK"); }
  // Sets `key` until the subscriber reports it (notifications sent while it was down are lost).
  bool SetUntilSeen(const std::string& key) {
    for (int i = 0; i < 200; i++) {
      Set(key);
      std::unique_lock l(rec_.mu);
      if (rec_.cv.wait_for(l, 100ms, [&] { return rec_.hasChannel("__keyspace@0__:" + key); })) {
        return true;
      }
    }
    return false;
  }
  Recorder rec_;
};

TEST_F(SubscriberTest, DeliversNotificationsAfterSubscribing) {
  auto o = Opts();
  o.patterns = {kPattern, "__keyspace@0__:other:*"};
  Subscriber s(o);
  s.Start();
  s.Start();  // a second Start does nothing
  ASSERT_TRUE(rec_.waitFor([&] { return rec_.subscriptions() == 1; }));
  Set("file:abc/title");
  Set("unrelated");
  Set("other:x");
  ASSERT_TRUE(rec_.waitFor([&] { return rec_.got.size() >= 2; }));
  s.Stop();
  ASSERT_EQ(rec_.got.size(), 2u);
  EXPECT_EQ(rec_.got[0].pattern, kPattern);
  EXPECT_EQ(rec_.got[0].channel, "__keyspace@0__:file:abc/title");
  EXPECT_EQ(rec_.got[0].payload, "set");
  EXPECT_EQ(rec_.got[1].pattern, "__keyspace@0__:other:*");
  EXPECT_EQ(rec_.events, std::vector<std::string>{"subscribed"});
}

// A barrier requested after a write was acknowledged is answered after that write's
// notification, also on the connection that follows a killed one.
TEST_F(SubscriberTest, ABarrierIsAnsweredAfterTheNotificationsOfEarlierWrites) {
  auto o = Opts();
  long sent = 0, answered = 0;
  bool missed = false;
  std::string last;  // guarded by rec_.mu: the key acknowledged before the latest request
  o.onBarrierSent = [&] {
    std::lock_guard l(rec_.mu);
    sent++;
  };
  o.onBarrier = [&] {
    std::lock_guard l(rec_.mu);
    if (!rec_.hasChannel("__keyspace@0__:" + last)) missed = true;
    answered++;
    rec_.cv.notify_all();
  };
  Subscriber s(o);
  s.Start();
  ASSERT_TRUE(rec_.waitFor([&] { return rec_.subscriptions() == 1; }));
  Options po;
  po.addr = redis().address();
  Pool pool(po);
  for (int i = 0; i < 200; i++) {
    const std::string key = "file:b/" + std::to_string(i);
    ASSERT_TRUE(pool.Call({"SET", key, "v"}, After(10s)).ok());
    long before;
    {
      std::lock_guard l(rec_.mu);
      last = key;
      before = answered;
    }
    s.RequestBarrier();
    ASSERT_TRUE(rec_.waitFor([&] { return answered > before; }));
  }
  {
    std::lock_guard l(rec_.mu);
    EXPECT_FALSE(missed);
    EXPECT_EQ(sent, answered);
  }
  // Requests that come together are served by fewer PINGs.
  for (int i = 0; i < 100; i++) s.RequestBarrier();
  ASSERT_TRUE(rec_.waitFor([&] { return answered == sent; }));
  {
    std::lock_guard l(rec_.mu);
    EXPECT_LT(sent, 300);
  }

  // After a killed connection, the next one answers barriers again.
  EXPECT_EQ(redis().Cli("CLIENT KILL TYPE pubsub"), "1");
  ASSERT_TRUE(rec_.waitFor([&] { return rec_.subscriptions() == 2; }));
  long before;
  {
    std::lock_guard l(rec_.mu);
    last = "file:b/after";
    before = answered;
  }
  ASSERT_TRUE(pool.Call({"SET", last, "v"}, After(10s)).ok());
  s.RequestBarrier();
  ASSERT_TRUE(rec_.waitFor([&] { return answered > before; }));
  s.Stop();
  std::lock_guard l(rec_.mu);
  EXPECT_FALSE(missed);
}

// Flushes, which send no keyspace notification, come as flush notices, in order: before the
// answer of a barrier requested after the flush was acknowledged.
TEST_F(SubscriberTest, FlushesComeAsNoticesBeforeTheAnswerOfALaterBarrier) {
  auto o = Opts();
  o.flushNotices = true;
  long answered = 0;
  std::vector<std::string> seen;  // guarded by rec_.mu: "flush" or the key, at each answer
  o.onBarrier = [&] {
    std::lock_guard l(rec_.mu);
    seen.push_back(rec_.got.empty() ? "" : rec_.got.back().channel);
    answered++;
    rec_.cv.notify_all();
  };
  Subscriber s(o);
  s.Start();
  ASSERT_TRUE(rec_.waitFor([&] { return rec_.subscriptions() == 1; }));
  EXPECT_TRUE(s.FlushNotices());
  Options po;
  po.addr = redis().address();
  Pool pool(po);
  // A key of the tracked prefix (none is expected) gives no notice.
  ASSERT_TRUE(pool.Call({"SET", "\x01ondrel:flush-notices\x01k", "v"}, After(10s)).ok());
  for (const char* flush : {"FLUSHALL", "FLUSHDB", "FLUSHALL"}) {
    Set("file:f/p");
    ASSERT_TRUE(pool.Call({flush}, After(10s)).ok()) << flush;
    long before;
    {
      std::lock_guard l(rec_.mu);
      before = answered;
    }
    s.RequestBarrier();
    ASSERT_TRUE(rec_.waitFor([&] { return answered > before; }));
  }
  s.Stop();
  std::lock_guard l(rec_.mu);
  EXPECT_EQ(seen, std::vector<std::string>(3, kFlushChannel));
  size_t flushes = 0;
  for (const auto& n : rec_.got) {
    if (n.channel != kFlushChannel) continue;
    flushes++;
    EXPECT_EQ(n.pattern, "");
    EXPECT_EQ(n.payload, "");
  }
  EXPECT_EQ(flushes, 3u);
}

TEST_F(SubscriberTest, KilledConnectionIsReportedAndSubscribedAgain) {
  Subscriber s(Opts());
  s.Start();
  ASSERT_TRUE(rec_.waitFor([&] { return rec_.subscriptions() == 1; }));
  EXPECT_EQ(redis().Cli("CLIENT KILL TYPE pubsub"), "1");
  ASSERT_TRUE(rec_.waitFor([&] { return rec_.subscriptions() == 2; }));
  EXPECT_EQ(rec_.events, (std::vector<std::string>{"subscribed", "lost: EOF", "subscribed"}));
  ASSERT_TRUE(SetUntilSeen("file:after-kill/p"));
}

TEST_F(SubscriberTest, SurvivesAServerRestart) {
  Subscriber s(Opts());
  s.Start();
  ASSERT_TRUE(rec_.waitFor([&] { return rec_.subscriptions() == 1; }));
  redis().Stop();
  ASSERT_TRUE(rec_.waitFor([&] { return rec_.events.size() == 2; }));
  EXPECT_EQ(rec_.events[1], "lost: EOF");
  std::this_thread::sleep_for(300ms);  // some failed dials and backoffs
  redis().Start();
  ASSERT_TRUE(rec_.waitFor([&] { return rec_.subscriptions() == 2; }));
  EXPECT_EQ(rec_.events.size(), 3u);
  ASSERT_TRUE(SetUntilSeen("file:after-restart/p"));
}

TEST_F(SubscriberTest, AStalledServerIsDetectedByPing) {
  auto o = Opts();
  o.idlePing = 100ms;
  o.pingTimeout = 300ms;
  Subscriber s(o);
  s.Start();
  ASSERT_TRUE(rec_.waitFor([&] { return rec_.subscriptions() == 1; }));
  // Idle for several ping periods: the PINGs are answered, nothing is lost.
  std::this_thread::sleep_for(600ms);
  {
    std::lock_guard l(rec_.mu);
    EXPECT_EQ(rec_.events.size(), 1u);
  }
  // A script that keeps the server busy for 1.5 s: no answer to the PING in time.
  std::thread stall([&] { StallServer(redis(), 1500); });
  ASSERT_TRUE(rec_.waitFor([&] { return rec_.subscriptions() == 2; }));
  stall.join();
  EXPECT_EQ(rec_.events[1], "lost: i/o timeout");
}

TEST_F(SubscriberTest, StopIsPromptDuringABurstADialAndABackoff) {
  // A burst: a writer pipelines SETs while the subscriber delivers them.
  {
    auto o = Opts();
    Subscriber s(o);
    s.Start();
    ASSERT_TRUE(rec_.waitFor([&] { return rec_.subscriptions() == 1; }));
    Options po;
    po.addr = redis().address();
    Pool pool(po);
    std::atomic<bool> stopWriter{false};
    std::thread writer([&] {
      std::vector<std::vector<std::string>> cmds;
      for (int i = 0; i < 1000; i++)
        cmds.push_back({"SET", "file:burst/" + std::to_string(i), "v"});
      while (!stopWriter.load()) (void)pool.Pipeline(cmds, After(10s));
    });
    ASSERT_TRUE(rec_.waitFor([&] { return rec_.count.load() > 20000; }));
    auto start = Clock::now();
    s.Stop();
    EXPECT_LT(Clock::now() - start, 2s);
    long after = rec_.count.load();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rec_.count.load(), after);  // no callback once Stop returned
    stopWriter = true;
    writer.join();
    s.Stop();  // again: nothing happens
  }
  // A backoff: nothing listens, the delays are long.
  {
    auto o = Opts();
    o.addr = "127.0.0.1:1";
    o.backoffMin = 10s;
    o.backoffMax = 10s;
    Subscriber s(o);
    s.Start();
    std::this_thread::sleep_for(200ms);
    auto start = Clock::now();
    s.Stop();
    EXPECT_LT(Clock::now() - start, 2s);
  }
  // A dial that hangs.
  {
    HangingListener l;
    auto o = Opts();
    o.addr = l.address();
    o.dialTimeout = 30s;
    Subscriber s(o);
    s.Start();
    std::this_thread::sleep_for(200ms);
    auto start = Clock::now();
    s.Stop();
    EXPECT_LT(Clock::now() - start, 2s);
  }
  // Never started: Stop and the destructor do nothing.
  Subscriber idle(Opts());
  idle.Stop();
}

}  // namespace
}  // namespace ondrel::redis
