// The pool's loop path: request coroutines of a real HTTP server reach Redis through the
// connection of their own I/O thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../http/test_server.h"
#include "redis/pool.h"
#include "support/http_client.h"
#include "support/redis_server.h"

namespace ondrel::redis {
namespace {

using namespace std::chrono_literals;
using ondrel::testing::HttpClient;

// A server whose handler runs one command: GET /<deadline ms>/<arg>/<arg>... answers the
// reply's text, or "error: <text>" for a transport error.
class LoopTest : public ondrel::testing::RedisTest {
 protected:
  void SetUp() override {
    RedisTest::SetUp();
    Options o;
    o.addr = redis().address();
    o.poolSize = 4;
    o.loopConnections = 2;
    http::ServerOptions so;
    so.ioThreads = 2;
    Configure(o, so);
    pool_ = std::make_unique<Pool>(o);
    server_ = std::make_unique<http::testing::TestServer>(
        [this](http::ResponseWriter& w, http::Request& r) {
          std::vector<std::string> parts;
          size_t at = 1;
          while (at <= r.path.size()) {
            size_t slash = r.path.find('/', at);
            if (slash == std::string::npos) slash = r.path.size();
            parts.push_back(r.path.substr(at, slash - at));
            at = slash + 1;
          }
          int ms = std::stoi(parts.at(0));
          std::vector<std::string> argv(parts.begin() + 1, parts.end());
          auto rep = pool_->Do(argv, After(std::chrono::milliseconds(ms)));
          if (rep.failed()) {
            (void)w.Write("error: " + rep.error().message());
          } else {
            (void)w.Write(rep->IsInteger() ? std::to_string(rep->integer) : rep->str);
          }
        },
        so);
  }
  void TearDown() override {
    server_.reset();
    pool_.reset();
  }
  virtual void Configure(Options&, http::ServerOptions&) {}

  uint64_t LoopBatches() { return pool_->Stats().loopBatches; }

  // Repeats a request on `c` until one is served through its thread's loop connection (the
  // first of a loop dials in the background and goes to a connection thread meanwhile).
  void WarmUp(HttpClient& c) {
    for (int i = 0; i < 500; i++) {
      uint64_t before = LoopBatches();
      auto r = c.Do("GET", "/5000/PING");
      ASSERT_EQ(r.status, 200);
      if (r.body == "PONG" && LoopBatches() > before) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "no request went through the loop connection";
  }

  std::unique_ptr<Pool> pool_;
  std::unique_ptr<http::testing::TestServer> server_;
};

TEST_F(LoopTest, ConcurrentGetsThroughTheLoopConnections) {
  for (int i = 0; i < 50; i++) redis().Cli("SET k" + std::to_string(i) + " v" + std::to_string(i));
  std::vector<std::thread> ts;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; t++) {
    ts.emplace_back([&, t] {
      HttpClient c(server_->port());
      for (int i = 0; i < 200; i++) {
        int k = (t * 7 + i) % 50;
        auto r = c.Do("GET", "/5000/GET/k" + std::to_string(k));
        if (r.status != 200 || r.body != "v" + std::to_string(k)) wrong[t]++;
      }
    });
  }
  for (auto& t : ts) t.join();
  for (int t = 0; t < 8; t++) EXPECT_EQ(wrong[t], 0) << "client " << t;
  auto s = pool_->Stats();
  EXPECT_GT(s.loopBatches, 1000u);  // all but the few sent while a loop dialled
  EXPECT_LE(s.loopsClaimed, 2);
  // Connections in all: at most the pool's size (the test's own redis-cli aside).
  auto clients = redis().Cli("CLIENT LIST");
  EXPECT_LE(static_cast<int>(std::count(clients.begin(), clients.end(), '\n')) + 1, 4 + 1);
}

TEST_F(LoopTest, DeadlineOnTheLoopDiscardsTheLateReply) {
  HttpClient c(server_->port());
  WarmUp(c);
  redis().Cli("SET other fine");
  uint64_t before = LoopBatches();
  auto r = c.Do("GET", "/300/BLPOP/list/0");
  EXPECT_EQ(r.body, "error: i/o timeout");
  EXPECT_EQ(LoopBatches(), before + 1);
  // The blocked command's reply comes now; it belongs to nobody and must not reach the next
  // caller on the same connection.
  redis().Cli("LPUSH list late");
  r = c.Do("GET", "/5000/GET/other");
  EXPECT_EQ(r.body, "fine");
  EXPECT_EQ(LoopBatches(), before + 2);
  r = c.Do("GET", "/5000/LLEN/list");
  EXPECT_EQ(r.body, "0");  // the abandoned BLPOP took the element
}

TEST_F(LoopTest, RecoversAfterARedisRestart) {
  HttpClient c(server_->port());
  WarmUp(c);
  redis().Stop();
  redis().Start();
  redis().Cli("SET after restart");
  bool ok = false;
  for (int i = 0; i < 500 && !ok; i++) {
    uint64_t before = LoopBatches();
    auto r = c.Do("GET", "/5000/GET/after");
    ok = r.body == "restart" && LoopBatches() > before;
    if (!ok) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ok) << "the loop connection did not come back";
}

TEST_F(LoopTest, CloseFailsAWaitingLoopCaller) {
  HttpClient c(server_->port());
  WarmUp(c);
  std::thread closer([&] {
    // Close once the command is in flight on the loop connection.
    for (int i = 0; i < 2000 && redis().Cli("CLIENT LIST").find("cmd=blpop") == std::string::npos;
         i++) {
      std::this_thread::sleep_for(5ms);
    }
    (void)pool_->Close();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = c.Do("GET", "/20000/BLPOP/never/0");
  closer.join();
  EXPECT_EQ(r.body, "error: redis: client is closed");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  r = c.Do("GET", "/5000/PING");
  EXPECT_EQ(r.body, "error: redis: client is closed");
}

class LoopReadTimeoutTest : public LoopTest {
  void Configure(Options& o, http::ServerOptions&) override { o.readTimeout = 300ms; }
};

TEST_F(LoopReadTimeoutTest, SilentServerGivesTheConnectionUpAndTheNextCommandDialsAgain) {
  HttpClient c(server_->port());
  WarmUp(c);
  // A caller with time to spare: the connection, silent for its read timeout, is given up.
  auto t0 = std::chrono::steady_clock::now();
  auto r = c.Do("GET", "/20000/BLPOP/never/0");
  EXPECT_EQ(r.body, "error: i/o timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  // A fresh connection serves the next commands from the loop again.
  bool ok = false;
  for (int i = 0; i < 500 && !ok; i++) {
    uint64_t before = LoopBatches();
    r = c.Do("GET", "/5000/PING");
    ok = r.body == "PONG" && LoopBatches() > before;
    if (!ok) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ok) << r.body;
}

class MoreLoopsThanConnectionsTest : public LoopTest {
  void Configure(Options&, http::ServerOptions& so) override { so.ioThreads = 6; }
};

TEST_F(MoreLoopsThanConnectionsTest, LoopsWithoutAConnectionUseTheConnectionThreads) {
  for (int i = 0; i < 20; i++) redis().Cli("SET k" + std::to_string(i) + " v" + std::to_string(i));
  // Twelve clients spread over six I/O threads, two of which may own a connection.
  std::vector<std::thread> ts;
  std::vector<int> wrong(12, 0);
  for (int t = 0; t < 12; t++) {
    ts.emplace_back([&, t] {
      HttpClient c(server_->port());
      for (int i = 0; i < 150; i++) {
        int k = (t * 3 + i) % 20;
        auto r = c.Do("GET", "/5000/GET/k" + std::to_string(k));
        if (r.status != 200 || r.body != "v" + std::to_string(k)) wrong[t]++;
      }
    });
  }
  for (auto& t : ts) t.join();
  for (int t = 0; t < 12; t++) EXPECT_EQ(wrong[t], 0) << "client " << t;
  auto s = pool_->Stats();
  EXPECT_LE(s.loopsClaimed, 2);
  EXPECT_GT(s.threadedBatches, 0u);
  auto clients = redis().Cli("CLIENT LIST");
  EXPECT_LE(static_cast<int>(std::count(clients.begin(), clients.end(), '\n')) + 1, 4 + 1);
}

}  // namespace
}  // namespace ondrel::redis
