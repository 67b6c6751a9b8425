// Subscriptions on plain threads against a real Redis, with a buffer far smaller than the load:
// every subscription, fast or slow, moves between the buffer and reads of Redis many times and
// still gets every entry exactly once, in order.

#include "stream/hub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "redis/pool.h"
#include "support/redis_server.h"

namespace ondrel::stream {
namespace {

using namespace std::chrono_literals;

// The entry ids of the events in `text`, in order ("R" for a reset).
void CollectIds(const std::string& text, std::vector<std::string>& ids) {
  size_t pos = 0;
  while ((pos = text.find("id: ", pos)) != std::string::npos) {
    size_t eol = text.find('\n', pos);
    std::string id = text.substr(pos + 4, eol - pos - 4);
    if (text.compare(eol + 1, 12, "event: reset") == 0) id = "R";
    ids.push_back(id);
    pos = eol;
  }
}

// A flushed Redis and a pool on it for each test.
class HubTest : public testing::RedisTest {
 protected:
  void SetUp() override {
    RedisTest::SetUp();
    redis::Options o;
    o.addr = redis().address();
    pool_ = std::make_shared<redis::Pool>(o);
  }
  std::shared_ptr<redis::Pool> pool_;
};

TEST_F(HubTest, SubscriptionsBehindATinyBufferGetEveryEntryOnce) {
  HubOptions ho;
  ho.reader.bufferEntries = 16;
  ho.reader.readCount = 10;
  ho.catchUpCount = 7;
  Hub hub([this] { return pool_; }, false, ho);
  ASSERT_TRUE(hub.Start().ok());

  constexpr int kEntries = 4000;
  constexpr int kSubs = 6;
  std::vector<std::vector<std::string>> got(kSubs);
  std::vector<std::thread> readers;
  for (int i = 0; i < kSubs; ++i) {
    // From the beginning, or from the current end (the stream is empty: the same here).
    auto sub =
        hub.Subscribe({"meta"}, i % 2 ? std::vector<Mark>{{"meta", {}}} : std::vector<Mark>{});
    ASSERT_TRUE(sub.ok());
    readers.emplace_back([&, i, s = std::move(*sub)]() mutable {
      std::string out;
      auto until = std::chrono::steady_clock::now() + 60s;
      while (got[i].size() < kEntries && std::chrono::steady_clock::now() < until) {
        out.clear();
        // Small reads, and pauses that differ per subscription.
        s->Read(out, 300 + 200 * i, std::chrono::steady_clock::now() + 100ms, {});
        CollectIds(out, got[i]);
        if (i > 0) std::this_thread::sleep_for(std::chrono::microseconds(200 * i));
      }
    });
  }
  for (int b = 0; b < kEntries / 50; ++b) {
    std::vector<std::vector<std::string>> cmds;
    for (int k = 0; k < 50; ++k) {
      cmds.push_back({"XADD", "meta:events", "*", "type", "set", "key",
                      "file:h/" + std::to_string(b * 50 + k), "ts", "1"});
    }
    ASSERT_TRUE(pool_->Pipeline(cmds, redis::After(5s)).ok());
    std::this_thread::sleep_for(1ms);
  }
  for (auto& t : readers) t.join();

  std::string all = redis().Cli("--raw XRANGE meta:events - +");
  std::vector<std::string> want;
  for (size_t pos = 0; pos < all.size();) {
    size_t eol = all.find('\n', pos);
    if (eol == std::string::npos) eol = all.size();
    want.push_back("meta-" + all.substr(pos, eol - pos));
    for (int skip = 0; skip < 6 && eol < all.size(); ++skip) eol = all.find('\n', eol + 1);
    pos = eol == std::string::npos ? all.size() : eol + 1;
  }
  ASSERT_EQ(want.size(), static_cast<size_t>(kEntries));
  for (int i = 0; i < kSubs; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i], want);
  }
  // The counters saw the same: every entry once to each subscription, many of them through
  // reads of Redis, and a buffer within its bound.
  const HubStats st = hub.Stats();
  ASSERT_EQ(st.streams.size(), 1u);
  EXPECT_EQ(st.streams[0].name, "meta");
  EXPECT_EQ(st.streams[0].delivered, uint64_t{kSubs} * kEntries);
  EXPECT_GT(st.streams[0].catchUps, 0u);
  EXPECT_EQ(st.streams[0].catchUpFailures, 0u);
  EXPECT_EQ(st.streams[0].resets, 0u);
  EXPECT_EQ(st.streams[0].reader.entries, uint64_t{kEntries});
  EXPECT_EQ(st.streams[0].reader.connects, 1u);
  EXPECT_EQ(st.streams[0].reader.errors, 0u);
  EXPECT_LE(st.streams[0].reader.bufferEntries, 16u);
  EXPECT_GT(st.streams[0].reader.bufferBytes, 0u);
  EXPECT_EQ(st.opened, uint64_t{kSubs});
  EXPECT_EQ(st.subscribers, 0u);  // each went with its thread
  hub.Stop();
}

// Refusals by cause, the subscriber gauge, and a stream emptied and written again: one reset
// noticed by the reader, one reset event to the subscriber, and only the new entry delivered.
TEST_F(HubTest, StatsCountRefusalsAndResets) {
  HubOptions ho;
  ho.maxSubscribers = 2;
  ho.reader.block = 100ms;
  Hub hub([this] { return pool_; }, false, ho);

  EXPECT_EQ(hub.Subscribe({"meta"}, {}).error().code(), ErrorCode::kUnavailable);
  ASSERT_TRUE(hub.Start().ok());
  auto a = hub.Subscribe({"meta"}, {});
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(hub.Subscribe({"file"}, {}).error().code(), ErrorCode::kInvalidArgument);
  auto b = hub.Subscribe({"meta"}, {});
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(hub.Subscribe({"meta"}, {}).error().code(), ErrorCode::kBusy);
  b->reset();
  HubStats st = hub.Stats();
  EXPECT_EQ(st.subscribers, 1u);
  EXPECT_EQ(st.maxSubscribers, 2u);
  EXPECT_EQ(st.opened, 2u);
  EXPECT_EQ(st.refusedNotRunning, 1u);
  EXPECT_EQ(st.refusedNoStream, 1u);
  EXPECT_EQ(st.refusedBusy, 1u);

  auto readUntil = [&](const std::string& want) {
    std::string all;
    for (auto until = std::chrono::steady_clock::now() + 20s;
         all.find(want) == std::string::npos && std::chrono::steady_clock::now() < until;) {
      (void)(*a)->Read(all, 1 << 16, std::chrono::steady_clock::now() + 100ms, {});
    }
    return all;
  };
  auto xadd = [&](const std::string& id) {
    ASSERT_TRUE(pool_
                    ->Call({"XADD", "meta:events", id, "type", "set", "key", "file:h/t", "ts", "1"},
                           redis::After(5s))
                    .ok());
  };
  for (const char* id : {"5-1", "5-2", "5-3"}) xadd(id);
  ASSERT_NE(readUntil("id: meta-5-3\n").find("id: meta-5-3\n"), std::string::npos);
  ASSERT_TRUE(pool_->Call({"DEL", "meta:events"}, redis::After(5s)).ok());
  xadd("1-1");
  const std::string after = readUntil("id: meta-1-1\n");
  ASSERT_NE(after.find("id: meta-1-1\n"), std::string::npos) << after;
  EXPECT_NE(after.find("event: reset"), std::string::npos) << after;

  st = hub.Stats();
  EXPECT_EQ(st.streams[0].delivered, 4u);
  EXPECT_EQ(st.streams[0].resets, 1u);
  EXPECT_EQ(st.streams[0].reader.resets, 1u);
  EXPECT_EQ(st.streams[0].reader.entries, 4u);
  a->reset();
  EXPECT_EQ(hub.Stats().subscribers, 0u);
  hub.Stop();
}

}  // namespace
}  // namespace ondrel::stream
