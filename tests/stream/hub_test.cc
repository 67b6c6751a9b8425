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

TEST(HubTest, SubscriptionsBehindATinyBufferGetEveryEntryOnce) {
  auto& redis = testing::RedisServer::Get();
  if (!redis.Running()) redis.Start();
  redis.FlushAll();
  redis::Options o;
  o.addr = redis.address();
  auto pool = std::make_shared<redis::Pool>(o);
  HubOptions ho;
  ho.reader.bufferEntries = 16;
  ho.reader.readCount = 10;
  ho.catchUpCount = 7;
  Hub hub([pool] { return pool; }, false, ho);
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
    ASSERT_TRUE(pool->Pipeline(cmds, redis::After(5s)).ok());
    std::this_thread::sleep_for(1ms);
  }
  for (auto& t : readers) t.join();

  std::string all = redis.Cli("--raw XRANGE meta:events - +");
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
  hub.Stop();
}

}  // namespace
}  // namespace ondrel::stream
