/*
 * Checks address parsing, dialling and the raw command and reply path of a single Redis
 * connection. Commands are gathered by Append, sent by Flush and answered one ReadReply at a time
 * in the order sent, so a test has to read as many replies as it appended commands. Dial failures
 * are compared by text, because the wording is part of what is checked. They are provoked with a
 * closed port, a name that cannot resolve and a listener that never accepts.
 */
#include "redis/connection.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "support/redis_server.h"

namespace ondrel::redis {
namespace {

using namespace std::chrono_literals;

TEST(ParseAddressTest, Forms) {
  struct Case {
    std::string addr;
    std::string host;
    int port;
    // Empty when the address must parse; only then are host and port compared.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:6379", "127.0.0.1", 6379, ""},
      {"redis.local:1", "redis.local", 1, ""},
      {":6380", "127.0.0.1", 6380, ""},
      {"[::1]:6379", "::1", 6379, ""},
      {"localhost", "", 0, "dial tcp: address localhost: missing port in address"},
      {"h:", "", 0, "dial tcp: address h:: invalid port"},
      {"h:65536", "", 0, "dial tcp: address h:65536: invalid port"},
      {"h:12a", "", 0, "dial tcp: address h:12a: invalid port"},
      {"user:pw@127.0.0.1:6379/0", "", 0,
       "dial tcp: address user:pw@127.0.0.1:6379/0: invalid port"},
  };
  for (const auto& c : cases) {
    auto a = ParseAddress(c.addr);
    if (!c.error.empty()) {
      ASSERT_TRUE(a.failed()) << c.addr;
      EXPECT_EQ(a.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(a.ok()) << c.addr << ": " << a.error().message();
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
  }
}

TEST(ConnectionTest, DialErrors) {
  Connection c;
  Error e = c.Dial("127.0.0.1:1", After(5s));
  EXPECT_EQ(e.message(), "dial tcp 127.0.0.1:1: connect: connection refused");
  EXPECT_FALSE(c.IsOpen());
  e = c.Dial("no-such-host.invalid:6379", After(5s));
  // The text after the prefix comes from the system's resolver and differs between machines, so
  // only the start is compared.
  EXPECT_EQ(e.message().rfind("dial tcp: lookup no-such-host.invalid: ", 0), 0u) << e.message();
  e = c.Dial("127.0.0.1", After(5s));
  EXPECT_EQ(e.message(), "dial tcp: address 127.0.0.1: missing port in address");
}

TEST(ConnectionTest, DialEndsAtItsDeadlineOrWhenCancelled) {
  HangingListener l;
  Connection c;
  auto start = Clock::now();
  Error e = c.Dial(l.address(), Clock::now() + 300ms);
  EXPECT_EQ(e.message(), "dial tcp " + l.address() + ": connect: i/o timeout");
  EXPECT_LT(Clock::now() - start, 3s);

  // Making this eventfd readable is the cancel signal: the write after 100 ms must end a dial that
  // could otherwise last 30 s.
  int cancel = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    uint64_t one = 1;
    (void)!::write(cancel, &one, sizeof one);
  });
  start = Clock::now();
  e = c.Dial(l.address(), Clock::now() + 30s, cancel);
  // The writer must be finished before the descriptor is closed, or it could write to a closed or
  // reused one.
  t.join();
  ::close(cancel);
  EXPECT_EQ(e.message(), "redis: client is closed");
  EXPECT_LT(Clock::now() - start, 5s);
}

class ConnectionRedisTest : public ondrel::testing::RedisTest {};

TEST_F(ConnectionRedisTest, StepsAndBlockingHelpers) {
  Connection c;
  ASSERT_TRUE(c.Dial(redis().address(), After(5s)).ok());
  // Many commands in one buffer, replies taken one by one in order.
  std::string big(3 << 20, 'x');  // more than a socket takes at once
  c.Append({"SET", "big", big});
  for (int i = 0; i < 100; i++) c.Append({"ECHO", std::to_string(i)});
  c.Append(std::vector<std::string>{"GET", "big"});
  // One SET, 100 ECHOs and one GET leave 102 replies to read; skipping one would shift each later
  // ReadReply.
  ASSERT_TRUE(c.Flush(After(10s)).ok());
  EXPECT_EQ(c.Pending(), 0u);
  auto ok = c.ReadReply(After(10s));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->str, "OK");
  for (int i = 0; i < 100; i++) {
    auto r = c.ReadReply(After(10s));
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->str, std::to_string(i));
  }
  auto g = c.ReadReply(After(10s));
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->str.size(), big.size());

  // Nothing to read: the wait ends at the deadline.
  auto none = c.ReadReply(Clock::now() + 50ms);
  ASSERT_TRUE(none.failed());
  EXPECT_EQ(none.error().message(), "i/o timeout");

  // The server closes the connection: EOF.
  c.Append({"QUIT"});
  ASSERT_TRUE(c.Flush(After(5s)).ok());
  // Redis answers QUIT before it closes, so this reply is taken first and the next read meets the
  // end.
  ASSERT_TRUE(c.ReadReply(After(5s)).ok());
  auto eof = c.ReadReply(After(5s));
  ASSERT_TRUE(eof.failed());
  EXPECT_EQ(eof.error().message(), "EOF");
}

}  // namespace
}  // namespace ondrel::redis
