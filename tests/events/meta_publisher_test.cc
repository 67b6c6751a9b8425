#include "events/meta_publisher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/timefmt.h"
#include "redis/pool.h"
#include "redis/subscriber.h"
#include "support/redis_server.h"

namespace ondrel::events {
namespace {

using namespace std::chrono_literals;

// One stream entry as read back. The timestamp stays text here, and the one test that checks it
// converts it to a number.
struct Entry {
  std::string type, key, ts;
};

class PublisherTest : public ondrel::testing::RedisTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first, since the address of its server goes into the pool's
    // options below.
    RedisTest::SetUp();
    redis::Options o;
    o.addr = redis().address();
    pool_ = std::make_shared<redis::Pool>(o);
  }

  // A publisher fed by the test itself (no subscription of its own).
  std::unique_ptr<MetaPublisher> Fed(size_t maxQueueBytes = size_t{256} << 20,
                                     std::chrono::milliseconds drainTime = 1s) {
    MetaPublisherOptions o;
    o.drainTime = drainTime;
    // With the subscription off, the test's own Redis writes add nothing to the stream; entries
    // come from OnNotifications or a republish.
    o.subscribe = false;
    o.maxQueueBytes = maxQueueBytes;
    return MetaPublisher::NewMetaPublisher(pool_, o);
  }

  std::vector<Entry> Stream() {
    // Reads the whole stream in one call, which can be 50000 entries, hence a longer deadline than
    // the length query has.
    auto r = pool_->Call({"XRANGE", kStream, "-", "+"}, redis::After(30s));
    EXPECT_TRUE(r.ok()) << r.error().message();
    std::vector<Entry> out;
    if (!r.ok()) return out;
    for (auto& e : r->elements) {
      Entry x;
      // An XRANGE entry is a pair: the id, then a flat list of alternating names and values. Three
      // fields make six elements.
      auto& f = e.elements[1].elements;
      EXPECT_EQ(f.size(), 6u);
      for (size_t i = 0; i + 1 < f.size(); i += 2) {
        // Fields are matched by name, so their order does not matter, and one that is missing
        // leaves its member empty.
        if (f[i].str == "type") x.type = f[i + 1].str;
        if (f[i].str == "key") x.key = f[i + 1].str;
        if (f[i].str == "ts") x.ts = f[i + 1].str;
      }
      out.push_back(x);
    }
    return out;
  }

  int64_t StreamLen() {
    auto r = pool_->Call({"XLEN", kStream}, redis::After(5s));
    // A failed call gives -1, which is below the counts waited for, so WaitForLen keeps polling
    // through a brief outage.
    return r.ok() ? r->integer : -1;
  }

  // Polls until the stream holds `n` entries (generous: a loaded 2-core machine).
  bool WaitForLen(int64_t n, std::chrono::seconds limit = 60s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (StreamLen() >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    // One last look after the deadline, in case the final entries arrived during the last sleep.
    return StreamLen() >= n;
  }

  static std::vector<redis::Notification> Batch(
      std::initializer_list<std::pair<std::string, std::string>> items) {
    std::vector<redis::Notification> b;
    // Builds what a pattern subscription would deliver: the pattern that matched, the channel
    // holding the key's name, and the event.
    for (auto& [channel, event] : items) b.push_back({kPattern, channel, event});
    return b;
  }

  std::shared_ptr<redis::Pool> pool_;
};

TEST_F(PublisherTest, CopiesFileKeysAndDropsTheIndexAndOtherKeys) {
  auto p = Fed();
  ASSERT_TRUE(p->Start().ok());
  int64_t before = timefmt::NowMS();
  auto b = Batch({
      {"__keyspace@0__:file:abc/title", "set"},
      {"__keyspace@0__:file:__index__", "sadd"},       // the index set
      {"__keyspace@0__:file:abc/x__index__y", "set"},  // a property holding the index's name
      {"__keyspace@0__:other:key", "set"},
      {"__keyspace@0__:file:events", "xadd"},
      {"__keyspace@0__:file:abc/title", "del"},
      {"__keyspace@0__:file:abc/t", "expired"},
  });
  p->OnNotifications(b);
  ASSERT_TRUE(WaitForLen(4));
  auto s = Stream();
  ASSERT_EQ(s.size(), 4u);
  std::vector<std::pair<std::string, std::string>> got;
  for (auto& e : s) {
    got.emplace_back(e.type, e.key);
    int64_t ts = std::stoll(e.ts);
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, timefmt::NowMS());
  }
  std::vector<std::pair<std::string, std::string>> want{{"set", "file:abc/title"},
                                                        {"xadd", "file:events"},
                                                        {"del", "file:abc/title"},
                                                        {"expired", "file:abc/t"}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(p->Stop().ok());
}

TEST_F(PublisherTest, StartClearsTheStreamAndRunsOnce) {
  // A leftover entry from an earlier run; the zero length checked at the end shows that Start
  // removed it.
  redis().Cli("XADD meta:events '*' type set key file:old/x ts 1");
  auto p = Fed();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(p->Start().ok());
  // A repeated Start, like the repeated Stop below, succeeds without doing the work again: the log
  // must hold each message exactly once.
  ASSERT_TRUE(p->Start().ok());
  EXPECT_TRUE(p->IsRunning());
  ASSERT_TRUE(p->Stop().ok());
  ASSERT_TRUE(p->Stop().ok());
  EXPECT_FALSE(p->IsRunning());
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(StreamLen(), 0);
  auto count = [&log](const std::string& s) {
    size_t n = 0;
    for (size_t at = log.find(s); at != std::string::npos; at = log.find(s, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("[MetaPublisher] Cleared meta:events stream for fresh start"), 1u) << log;
  EXPECT_EQ(count("[MetaPublisher] Started - listening for keyspace notifications"), 1u) << log;
  EXPECT_EQ(count("[MetaPublisher] Stopped"), 1u) << log;
}

// The queue is far smaller than what is fed: the feeding side waits for room instead of
// dropping, and every entry arrives, in the order fed.
TEST_F(PublisherTest, AtTheBoundTheFeederWaitsAndNothingIsLostOrReordered) {
  auto p = Fed(16 << 10);
  ASSERT_TRUE(p->Start().ok());
  constexpr int kBatches = 200, kPer = 250;
  std::atomic<size_t> peak{0};
  std::thread feeder([&] {
    for (int b = 0; b < kBatches; ++b) {
      std::vector<redis::Notification> batch;
      for (int i = 0; i < kPer; ++i) {
        // Keys are numbered across batches, so batch 3, item 7 is 3 * 250 + 7 = 757. The number
        // equals the entry's position in the stream, which lets the loop below detect both loss
        // and reordering.
        batch.push_back({kPattern, "__keyspace@0__:file:h/" + std::to_string(b * kPer + i), "set"});
      }
      p->OnNotifications(batch);
      // Sampled after a batch has gone in. A single thread updates the peak, so the separate load
      // and store cannot lose a value. The limit checked below leaves 32 KiB above the 16 KiB
      // bound, about 131 bytes for each of the 250 entries.
      peak = std::max(peak.load(), p->QueuedBytes());
    }
  });
  feeder.join();
  ASSERT_TRUE(WaitForLen(kBatches * kPer));
  auto s = Stream();
  ASSERT_EQ(s.size(), size_t{kBatches * kPer});
  for (size_t i = 0; i < s.size(); ++i) {
    ASSERT_EQ(s[i].key, "file:h/" + std::to_string(i));
  }
  // One batch's worth above the bound at most (a batch goes in whole).
  EXPECT_LE(peak.load(), size_t{48} << 10);
  EXPECT_TRUE(p->Stop().ok());
}

// Stop while the feeder is held at the bound and the writer has far more queued than it can
// append in the drain time: Stop returns promptly, releases the feeder and counts what it
// dropped.
TEST_F(PublisherTest, StopIsPromptDuringABurst) {
  // With no drain time, Stop may not use a grace period to empty the queue, so a backlog has to be
  // dropped.
  auto p = Fed(4 << 20, 0ms);
  ASSERT_TRUE(p->Start().ok());
  std::atomic<bool> fed{false};
  std::thread feeder([&] {
    std::vector<redis::Notification> batch;
    // Checking IsRunning ends the feeding soon after Stop; otherwise up to 40 * 50000 = 2 million
    // entries would be offered.
    for (int b = 0; b < 40 && p->IsRunning(); ++b) {
      batch.clear();
      for (int i = 0; i < 50000; ++i) {
        batch.push_back({kPattern, "__keyspace@0__:file:burst/" + std::to_string(i), "set"});
      }
      p->OnNotifications(batch);
    }
    fed = true;
  });
  while (p->QueuedEntries() < 50000) std::this_thread::sleep_for(1ms);
  ::testing::internal::CaptureStderr();
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(p->Stop().ok());
  auto took = std::chrono::steady_clock::now() - t0;
  // This join returns only if Stop woke a feeder waiting for room; if it did not, the test would
  // hang here.
  feeder.join();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_LT(took, 20s);  // one batch in flight; generous for a loaded machine
  EXPECT_EQ(p->QueuedEntries(), 0u);
  EXPECT_NE(log.find("queued events were dropped at stop"), std::string::npos) << log;
  EXPECT_NE(log.find("[MetaPublisher] Stopped"), std::string::npos) << log;
  // Nothing is appended once Stop returned.
  int64_t len = StreamLen();
  // Gives a late append time to show up before the length is compared again.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(StreamLen(), len);
}

TEST_F(PublisherTest, RepublishRefusesWhenNotRunning) {
  auto p = Fed();
  bool called = false;
  Source src = [&]() -> Result<RepublishSource> {
    called = true;
    return RepublishSource{};
  };
  auto n = p->RepublishAllMetadata(src);
  EXPECT_EQ(n.error().message(), "publisher not running");
  EXPECT_TRUE(n.error().Is(ErrorCode::kConflict));
  ASSERT_TRUE(p->Start().ok());
  ASSERT_TRUE(p->Stop().ok());
  auto n2 = p->RepublishAllMetadata(src);
  EXPECT_EQ(n2.error().message(), "publisher not running");
  EXPECT_FALSE(called);
  EXPECT_EQ(StreamLen(), 0);
}

TEST_F(PublisherTest, RepublishReportsAFailingSource) {
  auto p = Fed();
  ASSERT_TRUE(p->Start().ok());
  auto n = p->RepublishAllMetadata(
      []() -> Result<RepublishSource> { return Error("smembers failed: boom"); });
  EXPECT_EQ(n.error().message(), "failed to get hash IDs: smembers failed: boom");
}

// The one pass gives the entries that reading each id's map would give.
TEST_F(PublisherTest, RepublishOfTheKeySpaceMatchesThePerIdReading) {
  auto& r = redis();
  r.Cli("MSET file:a/title T file:a/year 1999 file:b/x 1 file:b/y 2 file:b/z/deep 3");
  r.Cli("SADD file:__index__ a b");
  auto p = Fed();
  ASSERT_TRUE(p->Start().ok());
  ::testing::internal::CaptureStderr();
  auto n = p->RepublishAllMetadata([&] {
    return Result<RepublishSource>(KeySpaceSource(pool_, {"a", "b"}));
  });
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 5);
  EXPECT_NE(log.find("[MetaPublisher] Republishing events for 2 files..."), std::string::npos);
  EXPECT_NE(log.find("[MetaPublisher] Republished 5 property events"), std::string::npos);
  auto s = Stream();
  std::multiset<std::string> keys;
  for (auto& e : s) {
    EXPECT_EQ(e.type, "set");
    keys.insert(e.key);
  }
  EXPECT_EQ(keys, (std::multiset<std::string>{"file:a/title", "file:a/year", "file:b/x", "file:b/y",
                                              "file:b/z/deep"}));
}

TEST_F(PublisherTest, KeySpacePassEdgeCases) {
  auto& r = redis();
  // "a/b" and "a" both own file:a/b/c; "g*" must not own file:gx/...; a hash key is no
  // property; keys of ids outside the index, the index itself and other keys are skipped.
  r.Cli(
      "MSET file:a/b/c 1 file:a/t 2 'file:g*/p' 3 file:gx/p 4 file:none/p 5 other/p 6 "
      "file:/empty 7 file:a/ 8");
  r.Cli("HSET file:a/h f v");
  r.Cli("SADD file:__index__ a a/b 'g*' ''");
  std::vector<std::string> mset{"MSET"};
  for (int i = 0; i < 2500; ++i) {
    mset.push_back("file:big/" + std::to_string(i));
    mset.push_back("v");
  }
  ASSERT_TRUE(pool_->Call(mset, redis::After(5s)).ok());
  auto src = KeySpaceSource(pool_, {"a", "a/b", "g*", "", "big"});
  std::multiset<std::string> got;
  int pages = 0;
  ASSERT_TRUE(src.forEachKey([&](std::vector<std::string>& keys) {
                   ++pages;
                   got.insert(keys.begin(), keys.end());
                   return true;
                 })
                  .ok());
  EXPECT_GT(pages, 1);
  EXPECT_EQ(got.count("file:a/b/c"), 2u);
  EXPECT_EQ(got.count("file:a/t"), 1u);
  EXPECT_EQ(got.count("file:a/"), 1u);
  EXPECT_EQ(got.count("file:g*/p"), 1u);
  EXPECT_EQ(got.count("file:/empty"), 1u);
  EXPECT_EQ(got.count("file:gx/p"), 0u);
  EXPECT_EQ(got.count("file:none/p"), 0u);
  EXPECT_EQ(got.count("file:a/h"), 0u);
  EXPECT_EQ(got.size(), 2500u + 6u);

  // A page callback that returns false ends the pass.
  pages = 0;
  ASSERT_TRUE(src.forEachKey([&](std::vector<std::string>&) { return ++pages < 1; }).ok());
  EXPECT_EQ(pages, 1);
}

// With its own subscription: Redis's notifications of other clients' writes.
class SubscribedTest : public PublisherTest {
 protected:
  std::unique_ptr<MetaPublisher> Subscribed() {
    auto p = MetaPublisher::NewMetaPublisher(pool_);
    EXPECT_TRUE(p->Start().ok());
    // Redis does not keep pub/sub messages for later subscribers, so a write made before the
    // subscription is in place would be missed.
    EXPECT_TRUE(WaitForPatterns(1));
    return p;
  }

  bool WaitForPatterns(int n) {
    auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      if (redis().Cli("PUBSUB NUMPAT") == std::to_string(n)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Writes probe keys until one of them shows up in the stream: copying works again.
  bool WaitUntilCopying(const std::string& tag) {
    auto until = std::chrono::steady_clock::now() + 60s;
    // Each round writes a new key, because a notification sent while the subscription was down is
    // not repeated. The stream is then checked up to 20 times, 10 ms apart, before the next
    // attempt.
    for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
      std::string key = "file:" + tag + "/" + std::to_string(i);
      redis().Cli("SET " + key + " v");
      for (int w = 0; w < 20; ++w) {
        if (redis().Cli("XREVRANGE meta:events + - COUNT 50").find(key) != std::string::npos) {
          return true;
        }
        std::this_thread::sleep_for(10ms);
      }
    }
    return false;
  }
};

TEST_F(SubscribedTest, ChangesByAnotherClientAreCopied) {
  auto p = Subscribed();
  auto& r = redis();
  r.Cli("SET file:abc/title T");
  r.Cli("SADD file:__index__ abc");
  r.Cli("SET file:abc/x__index__ v");
  r.Cli("SET other:key v");
  r.Cli("MSET file:d/1 a file:d/2 b file:d/3 c");
  r.Cli("DEL file:d/1 file:d/2 file:d/3");
  r.Cli("XADD file:events '*' type add");
  ASSERT_TRUE(WaitForLen(8));
  std::vector<std::pair<std::string, std::string>> got;
  for (auto& e : Stream()) got.emplace_back(e.type, e.key);
  std::vector<std::pair<std::string, std::string>> want{
      {"set", "file:abc/title"}, {"set", "file:d/1"}, {"set", "file:d/2"}, {"set", "file:d/3"},
      {"del", "file:d/1"},       {"del", "file:d/2"}, {"del", "file:d/3"}, {"xadd", "file:events"}};
  EXPECT_EQ(got, want);
}

// Far more notifications than a pub/sub client may have buffered at Redis: none is lost.
TEST_F(SubscribedTest, ABurstOfPipelinedSetsLosesNothing) {
  auto p = Subscribed();
  constexpr int kSets = 200000;
  // Keys are drawn from a range of 100000, so 200000 sets must overwrite some. Each SET notifies
  // even then, so the stream should hold one entry per command, not per distinct key.
  std::string cmd = "redis-benchmark -p " + std::to_string(redis().port()) + " -q -P 16 -n " +
                    std::to_string(kSets) +
                    " -r 100000 SET file:bench/__rand_int__ v >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ASSERT_TRUE(WaitForLen(kSets, 120s));
  // The wait above accepts a longer stream, so this pause lets surplus entries appear before the
  // exact comparison.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(StreamLen(), kSets);
}

TEST_F(SubscribedTest, ALostSubscriptionIsLoggedAndComesBack) {
  ::testing::internal::CaptureStderr();
  auto p = Subscribed();
  // Closes the subscriber's connection while leaving ordinary ones, such as the pool's, alone.
  redis().Cli("CLIENT KILL TYPE pubsub");
  bool copying = WaitUntilCopying("after-kill");
  ASSERT_TRUE(p->Stop().ok());
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(copying);
  EXPECT_NE(log.find("[MetaPublisher] Subscribed to pattern: __keyspace@0__:file:*"),
            std::string::npos)
      << log;
  size_t lost = log.find("[MetaPublisher] Warning: subscription to __keyspace@0__:file:* lost");
  size_t back = log.find("[MetaPublisher] Subscription to __keyspace@0__:file:* is back");
  EXPECT_NE(lost, std::string::npos) << log;
  EXPECT_NE(back, std::string::npos) << log;
  EXPECT_LT(lost, back) << log;
}

TEST_F(SubscribedTest, CopyingResumesAfterARedisRestart) {
  auto p = Subscribed();
  // Establishes that copying worked before the restart. The second wait uses another tag, so
  // entries from this one cannot satisfy it.
  ASSERT_TRUE(WaitUntilCopying("before"));
  redis().Stop();
  redis().Start();
  EXPECT_TRUE(WaitUntilCopying("after-restart"));
}

// Stop while Redis is still sending a burst: prompt, and nothing is appended afterwards.
TEST_F(SubscribedTest, StopDuringABurstIsPrompt) {
  auto p = Subscribed();
  std::string cmd = "redis-benchmark -p " + std::to_string(redis().port()) +
                    " -q -P 16 -n 300000 -r 100000 SET file:bench/__rand_int__ v >/dev/null 2>&1";
  std::thread burst([&] { (void)std::system(cmd.c_str()); });
  while (StreamLen() < 1000) std::this_thread::sleep_for(1ms);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(p->Stop().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);  // the drain takes 1 s at most
  // Measured before the burst is joined, so writes that Redis receives after Stop would show up as
  // a longer stream below.
  int64_t len = StreamLen();
  burst.join();
  EXPECT_EQ(StreamLen(), len);
}

// Fed by a subscription that its owner keeps up across Start and Stop (as the key index's is):
// the publisher copies and logs exactly as with a subscription of its own.
class SharedSubscriptionTest : public SubscribedTest {
 protected:
  // Occurrences of `what` in `log`.
  static size_t Count(const std::string& log, const std::string& what) {
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  }

  // A subscription that feeds `p` and counts what it saw (and the barriers answered). The
  // first batch is handed over `firstDelay` late, as by a busy subscriber thread.
  std::unique_ptr<redis::Subscriber> Feeding(MetaPublisher& p,
                                             std::chrono::milliseconds firstDelay = 0ms) {
    redis::SubscriberOptions so;
    so.addr = redis().address();
    so.patterns = {kPattern};
    so.onMessages = [this, &p, firstDelay](std::vector<redis::Notification>& b) {
      if (delivered_ == 0) std::this_thread::sleep_for(firstDelay);
      delivered_ += static_cast<long>(b.size());
      p.OnNotifications(b);
    };
    so.onBarrier = [this] { barriers_++; };
    so.onSubscribed = [this, &p] {
      p.OnSubscribed();
      subscribed_++;
    };
    so.onLost = [&p](const Error& cause) { p.OnLost(cause); };
    auto sub = std::make_unique<redis::Subscriber>(std::move(so));
    sub->Start();
    return sub;
  }

  template <class Pred>
  static bool WaitFor(Pred pred) {
    auto until = std::chrono::steady_clock::now() + 30s;
    while (!pred() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    return pred();
  }

  std::atomic<long> delivered_{0};
  std::atomic<int> subscribed_{0};
  std::atomic<int> barriers_{0};
};

TEST_F(SharedSubscriptionTest, ALiveSubscriptionCountsAsSubscribedAndItsStateIsLoggedWhileRunning) {
  auto p = Fed();
  auto sub = Feeding(*p);
  ASSERT_TRUE(WaitFor([&] { return subscribed_ == 1; }));
  ASSERT_TRUE(WaitForPatterns(1));

  // Before Start: neither copied nor logged.
  ::testing::internal::CaptureStderr();
  redis().Cli("SET file:before/x v");
  ASSERT_TRUE(WaitFor([&] { return delivered_ >= 1; }));
  std::string before = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(before.find("[MetaPublisher]"), std::string::npos) << before;

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(p->Start().ok());
  redis().Cli("SET file:a/1 v");
  ASSERT_TRUE(WaitForLen(1));
  redis().Cli("CLIENT KILL TYPE pubsub");
  bool copying = WaitUntilCopying("after-kill");
  ASSERT_TRUE(p->Stop().ok());
  std::string run = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(copying);
  EXPECT_EQ(Stream().front().key, "file:a/1");
  for (auto& e : Stream()) EXPECT_NE(e.key, "file:before/x");
  const std::string subscribedLine = "[MetaPublisher] Subscribed to pattern: __keyspace@0__:file:*";
  const std::string lostLine =
      "[MetaPublisher] Warning: subscription to __keyspace@0__:file:* lost, changes are not "
      "recorded until it is back: ";
  const std::string backLine =
      "[MetaPublisher] Subscription to __keyspace@0__:file:* is back; changes made while it was "
      "lost are missing from the stream";
  EXPECT_EQ(Count(run, subscribedLine), 1u) << run;
  EXPECT_EQ(Count(run, lostLine), 1u) << run;
  EXPECT_EQ(Count(run, backLine), 1u) << run;
  size_t started = run.find("[MetaPublisher] Started - listening for keyspace notifications");
  EXPECT_LT(started, run.find(subscribedLine)) << run;
  EXPECT_LT(run.find(subscribedLine), run.find(lostLine)) << run;
  EXPECT_LT(run.find(lostLine), run.find(backLine)) << run;

  // Lost and back while stopped: nothing logged, and the next run starts subscribed afresh.
  int seen = subscribed_;
  ::testing::internal::CaptureStderr();
  redis().Cli("CLIENT KILL TYPE pubsub");
  ASSERT_TRUE(WaitFor([&] { return subscribed_ > seen; }));
  std::string stopped = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(stopped.find("[MetaPublisher]"), std::string::npos) << stopped;

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(p->Start().ok());
  bool copyingAgain = WaitUntilCopying("second-run");
  ASSERT_TRUE(p->Stop().ok());
  std::string second = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(copyingAgain);
  EXPECT_EQ(Count(second, subscribedLine), 1u) << second;
  EXPECT_EQ(Count(second, lostLine), 0u) << second;
  EXPECT_EQ(Count(second, backLine), 0u) << second;
  sub->Stop();
}

// A subscription that is not established at Start announces itself when it is, as the first
// subscription of the run.
TEST_F(SharedSubscriptionTest, ASubscriptionEstablishedAfterStartIsTheRunsFirst) {
  auto p = Fed();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(p->Start().ok());
  auto sub = Feeding(*p);
  ASSERT_TRUE(WaitFor([&] { return subscribed_ == 1; }));
  bool copying = WaitUntilCopying("late");
  ASSERT_TRUE(p->Stop().ok());
  sub->Stop();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(copying);
  EXPECT_EQ(Count(log, "[MetaPublisher] Subscribed to pattern: __keyspace@0__:file:*"), 1u) << log;
  EXPECT_EQ(Count(log, "is back"), 0u) << log;
}

// A shared subscription hands over changes made just before Start late: Start waits for them
// to be handed over (dropped, as the stream is not open yet), so the stream it emptied begins
// with the changes made after it, as with a subscription of its own made at Start.
TEST_F(SharedSubscriptionTest, ChangesMadeBeforeStartStayOutOfTheEmptiedStream) {
  redis::Subscriber* feeding = nullptr;
  MetaPublisherOptions o;
  o.subscribe = false;
  o.settle = [&](std::chrono::steady_clock::time_point deadline) {
    const int answered = barriers_;
    feeding->RequestBarrier();
    while (barriers_ == answered) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  };
  auto p = MetaPublisher::NewMetaPublisher(pool_, o);
  auto sub = Feeding(*p, 300ms);
  feeding = sub.get();
  ASSERT_TRUE(WaitFor([&] { return subscribed_ == 1; }));
  ASSERT_TRUE(WaitForPatterns(1));

  redis().Cli("XADD file:events '*' type reset watcherId startup");
  ASSERT_TRUE(p->Start().ok());
  EXPECT_EQ(delivered_, 1);  // handed over before Start returned
  redis().Cli("SET file:after/x v");
  ASSERT_TRUE(WaitForLen(1));
  ASSERT_TRUE(p->Stop().ok());
  sub->Stop();
  auto entries = Stream();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].key, "file:after/x");
}

}  // namespace
}  // namespace ondrel::events
