#include "redis/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/redis_server.h"

namespace ondrel::redis {
namespace {

using namespace std::chrono_literals;
using Type = Reply::Type;

// The bytes of a literal, NULs included.
template <size_t N>
std::string Bytes(const char (&s)[N]) {
  return std::string(s, N - 1);
}

class PoolTest : public ondrel::testing::RedisTest {
 protected:
  std::unique_ptr<Pool> NewPool() {
    Options o;
    o.addr = redis().address();
    return std::make_unique<Pool>(o);
  }
};

TEST_F(PoolTest, RepliesOfEveryTypeAreConverted) {
  auto p = NewPool();
  auto d = After(5s);
  struct Case {
    std::vector<std::string> argv;
    Type type;
    std::string str;
    int64_t integer;
  };
  const std::vector<Case> cases = {
      {{"SET", "k", "v"}, Type::kStatus, "OK", 0},
      {{"GET", "k"}, Type::kString, "v", 0},
      {{"GET", "missing"}, Type::kNil, "", 0},
      {{"INCRBY", "n", "-7"}, Type::kInteger, "", -7},
      {{"HSET", "k", "f", "v"},
       Type::kError,
       "WRONGTYPE Operation against a key holding the wrong kind of value",
       0},
  };
  for (const auto& c : cases) {
    auto r = p->Do(c.argv, d);
    ASSERT_TRUE(r.ok()) << c.argv[0] << ": " << r.error().message();
    EXPECT_EQ(r->type, c.type) << c.argv[0];
    EXPECT_EQ(r->str, c.str) << c.argv[0];
    EXPECT_EQ(r->integer, c.integer) << c.argv[0];
  }
  // Call turns the server's error reply into an Error; Do keeps it a value.
  auto e = p->Call({"HSET", "k", "f", "v"}, d);
  ASSERT_TRUE(e.failed());
  EXPECT_EQ(e.error().message(),
            "WRONGTYPE Operation against a key holding the wrong kind of value");

  ASSERT_TRUE(p->Do({"RPUSH", "l", "a", "b"}, d).ok());
  auto arr = p->Do({"LRANGE", "l", "0", "-1"}, d);
  ASSERT_TRUE(arr.ok());
  ASSERT_EQ(arr->type, Type::kArray);
  ASSERT_EQ(arr->elements.size(), 2u);
  EXPECT_EQ(arr->elements[1].str, "b");

  // Nested arrays keep every element's type and place; a nil and an empty array are values.
  auto nested =
      p->Do({"EVAL", "return {1, 'x', {2, {'y', {}}}, false, redis.status_reply('Q')}", "0"}, d);
  ASSERT_TRUE(nested.ok()) << nested.error().message();
  ASSERT_EQ(nested->type, Type::kArray);
  ASSERT_EQ(nested->elements.size(), 5u);
  EXPECT_EQ(nested->elements[3].type, Type::kNil);
  EXPECT_EQ(nested->elements[4].type, Type::kStatus);
  EXPECT_EQ(nested->elements[4].str, "Q");
  EXPECT_EQ(nested->elements[0].integer, 1);
  EXPECT_EQ(nested->elements[1].str, "x");
  const auto& inner = nested->elements[2];
  ASSERT_EQ(inner.type, Type::kArray);
  ASSERT_EQ(inner.elements.size(), 2u);
  EXPECT_EQ(inner.elements[0].integer, 2);
  ASSERT_EQ(inner.elements[1].type, Type::kArray);
  ASSERT_EQ(inner.elements[1].elements.size(), 2u);
  EXPECT_EQ(inner.elements[1].elements[0].str, "y");
  EXPECT_EQ(inner.elements[1].elements[1].type, Type::kArray);
  EXPECT_TRUE(inner.elements[1].elements[1].elements.empty());
}

TEST_F(PoolTest, ArgumentsAreBinarySafe) {
  auto p = NewPool();
  auto d = After(5s);
  const std::string key = Bytes("k\0%s %d\xff\xfe");
  const std::string value = Bytes("\0\0%n\r\n*3\r\n\x80");
  ASSERT_TRUE(p->Call({"SET", key, value}, d).ok());
  auto r = p->Call({"GET", key}, d);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->str, value);
  auto len = p->Call({"STRLEN", key}, d);
  EXPECT_EQ(len->integer, static_cast<int64_t>(value.size()));
}

TEST_F(PoolTest, PipelineKeepsOrderAndErrorRepliesInPlace) {
  auto p = NewPool();
  std::vector<std::vector<std::string>> cmds;
  for (int i = 0; i < 1000; i++)
    cmds.push_back({"SET", "p" + std::to_string(i), std::to_string(i)});
  cmds.push_back({"NOSUCHCOMMAND"});
  for (int i = 0; i < 1000; i++) cmds.push_back({"GET", "p" + std::to_string(i)});
  auto r = p->Pipeline(cmds, After(10s));
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 2001u);
  EXPECT_EQ((*r)[999].str, "OK");
  EXPECT_TRUE((*r)[1000].IsError());
  for (int i = 0; i < 1000; i++) ASSERT_EQ((*r)[1001 + i].str, std::to_string(i));
  auto empty = p->Pipeline({}, After(1s));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST_F(PoolTest, TransportErrorTexts) {
  Options o;
  o.addr = "127.0.0.1:1";
  Pool refused(o);
  auto r = refused.Do({"PING"}, After(5s));
  ASSERT_TRUE(r.failed());
  EXPECT_EQ(r.error().message(), "dial tcp 127.0.0.1:1: connect: connection refused");

  o.addr = "user:pw@127.0.0.1:6379/0";
  Pool bad(o);
  EXPECT_TRUE(bad.Do({"PING"}, After(5s)).failed());

  auto p = NewPool();
  auto expired = p->Do({"PING"}, Clock::now() - 1ms);
  ASSERT_TRUE(expired.failed());
  EXPECT_EQ(expired.error().message(), "context deadline exceeded");

  ASSERT_TRUE(p->Close().ok());
  auto closed = p->Do({"PING"}, After(5s));
  ASSERT_TRUE(closed.failed());
  EXPECT_EQ(closed.error().message(), "redis: client is closed");
  EXPECT_TRUE(p->Close().ok());
}

TEST_F(PoolTest, DeadlineCutsAWaitShortAndTheConnectionIsReplaced) {
  auto p = NewPool();
  auto start = Clock::now();
  auto r = p->Do({"BLPOP", "nothing", "2"}, After(200ms));
  ASSERT_TRUE(r.failed());
  EXPECT_EQ(r.error().message(), "i/o timeout");
  EXPECT_LT(Clock::now() - start, 1500ms);
  // The next command is not stuck behind the sleeping one's reply.
  auto next = p->Call({"PING"}, After(5s));
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(next->str, "PONG");
}

TEST_F(PoolTest, CloseReleasesWaitingCallers) {
  auto p = NewPool();
  std::thread t([&] {
    std::this_thread::sleep_for(200ms);
    (void)p->Close();
  });
  auto start = Clock::now();
  auto r = p->Do({"BLPOP", "nothing", "2"}, After(10s));
  t.join();
  ASSERT_TRUE(r.failed());
  EXPECT_EQ(r.error().message(), "redis: client is closed");
  EXPECT_LT(Clock::now() - start, 1500ms);
}

TEST_F(PoolTest, ConcurrentCallersGetTheirOwnRepliesOnAtMostTenConnections) {
  auto p = NewPool();
  constexpr int kThreads = 48, kOps = 300;
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kOps; i++) {
        std::string k = "c" + std::to_string(t) + ":" + std::to_string(i);
        if (i % 3 == 0) {
          auto r = p->Pipeline({{"SET", k, k}, {"GET", k}, {"ECHO", k}}, After(10s));
          if (r.failed())
            failed++;
          else if ((*r)[1].str != k || (*r)[2].str != k)
            wrong++;
        } else {
          auto r = p->Do({"ECHO", k}, After(10s));
          if (r.failed())
            failed++;
          else if (r->str != k)
            wrong++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  auto info = p->Call({"CLIENT", "LIST"}, After(5s));
  ASSERT_TRUE(info.ok());
  int lines = 0;
  for (char c : info->str) lines += c == '\n';
  EXPECT_LE(lines, 10);
}

TEST_F(PoolTest, RecoversAfterServerRestart) {
  auto p = NewPool();
  ASSERT_TRUE(p->Call({"SET", "a", "1"}, After(5s)).ok());
  redis().Stop();
  auto down = p->Do({"GET", "a"}, After(5s));
  ASSERT_TRUE(down.failed());
  auto again = p->Do({"GET", "a"}, After(5s));
  ASSERT_TRUE(again.failed());
  EXPECT_NE(again.error().message().find("connection refused"), std::string::npos)
      << again.error().message();
  redis().Start();
  auto up = p->Call({"SET", "a", "2"}, After(5s));
  ASSERT_TRUE(up.ok()) << up.error().message();
}

}  // namespace
}  // namespace ondrel::redis
