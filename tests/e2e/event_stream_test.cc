// The event stream of the running binary against a real Redis: curl -N follows and resumes it;
// a burst of 100 000 SETs reaches every subscriber exactly once and in order, slow and
// reconnecting ones included; a restart of the service gives a reset and the rebuilt stream;
// a killed reader connection and a restarted Redis lose nothing that is still in the stream.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/sse_client.h"
#include "support/temp_dir.h"

namespace ondrel::testing {
namespace {

using namespace std::chrono_literals;

// The numeric parts of a "meta-<ms>-<seq>" event id (or a bare "<ms>-<seq>").
std::pair<uint64_t, uint64_t> IdParts(const std::string& id) {
  size_t end = id.rfind('-');
  size_t start = id.rfind('-', end - 1);
  start = start == std::string::npos ? 0 : start + 1;
  return {std::stoull(id.substr(start, end - start)), std::stoull(id.substr(end + 1))};
}

// A subscriber that follows the stream as a browser would: it reconnects with Last-Event-ID
// whenever its connection ends, and records every event (blocks with an id alone are not).
class Follower {
 public:
  enum class Mode { kNormal, kSlow, kReconnecting };
  Follower(int port, std::string target, Mode mode, unsigned seed)
      : port_(port), target_(std::move(target)), mode_(mode), rng_(seed) {
    thread_ = std::thread([this] { run(); });
  }
  ~Follower() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<SseEvent> Events() {
    std::lock_guard<std::mutex> l(mu_);
    return events_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> l(mu_);
    return events_.size();
  }
  int Connections() const { return connections_; }
  // Whether the last event recorded has this entry id (the stream's last).
  bool Reached(const std::string& entryId) {
    std::lock_guard<std::mutex> l(mu_);
    return !events_.empty() && IdParts(events_.back().id) == IdParts(entryId);
  }

 private:
  void run() {
    std::string last;
    while (!stop_) {
      std::unique_ptr<SseClient> c;
      try {
        c = std::make_unique<SseClient>(port_, target_, last, 500ms);
      } catch (const std::exception&) {
        std::this_thread::sleep_for(50ms);
        continue;
      }
      ++connections_;
      if (c->status() != 200) {
        std::this_thread::sleep_for(100ms);
        continue;
      }
      size_t leaveAfter = mode_ == Mode::kReconnecting ? 200 + rng_() % 5000 : SIZE_MAX;
      size_t got = 0;
      while (!stop_) {
        auto e = c->Next();
        if (!e) {
          if (c->ended()) break;
          continue;
        }
        if (!e->id.empty()) last = e->id;
        if (e->data.empty() && e->event.empty()) continue;
        {
          std::lock_guard<std::mutex> l(mu_);
          events_.push_back(*e);
        }
        if (mode_ == Mode::kSlow && ++got % 100 == 0) std::this_thread::sleep_for(5ms);
        if (mode_ != Mode::kSlow && ++got >= leaveAfter) break;
      }
    }
  }

  const int port_;
  const std::string target_;
  const Mode mode_;
  std::mt19937 rng_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<SseEvent> events_;
  std::thread thread_;
};

class EventStreamProcessTest : public RedisTest {
 protected:
  std::map<std::string, std::string> Env(bool watcher) {
    return {{"REDIS_PORT", std::to_string(redis().port())},
            {"ONDREL_PATH", state_.path()},
            {"FILES_PATH", files_.path()},
            {"ENABLE_FILE_WATCHER", watcher ? "true" : "false"},
            {"TZ", "UTC"}};
  }
  std::unique_ptr<Process> Start(bool watcher = false) {
    return StartOndrelOnFreePort(Env(watcher), &port_);
  }
  std::string Url(const std::string& query = "") {
    return "http://127.0.0.1:" + std::to_string(port_) + "/api/events/stream" + query;
  }
  long Len() { return std::atol(redis().Cli("XLEN meta:events").c_str()); }
  // The id of the stream's first or last entry ("" when it is empty).
  std::string EndId(bool last) {
    std::string out = redis().Cli(last ? "--raw XREVRANGE meta:events + - COUNT 1"
                                       : "--raw XRANGE meta:events - + COUNT 1");
    return out.substr(0, out.find('\n'));
  }
  // Writes `n` SETs of file:<hash>/<i> by one client, in order, through redis-cli's pipe mode.
  void Burst(const std::string& hash, int from, int n) {
    std::string path = state_.path() + "/burst.resp";
    {
      std::ofstream f(path, std::ios::binary);
      for (int i = from; i < from + n; ++i) {
        std::string key = "file:" + hash + "/" + std::to_string(i);
        f << "*3\r\n$3\r\nSET\r\n$" << key.size() << "\r\n" << key << "\r\n$1\r\nv\r\n";
      }
    }
    int st = 0;
    RunCommand("redis-cli -p " + std::to_string(redis().port()) + " --pipe < " + path +
                   " > /dev/null 2>&1",
               &st);
    ASSERT_EQ(st, 0);
  }
  // Waits until the stream stops growing and holds at least `min` entries.
  void Settle(long min) {
    long last = -1;
    ASSERT_TRUE(Eventually(
        [&] {
          long n = Len();
          bool still = n == last && n >= min;
          last = n;
          if (!still) std::this_thread::sleep_for(200ms);
          return still;
        },
        120s))
        << Len();
  }
  // `events` are exactly the stream's entries: in order, none twice, none missing.
  void ExpectWholeStream(const std::vector<SseEvent>& events, long len) {
    ASSERT_EQ(static_cast<long>(events.size()), len);
    for (size_t i = 1; i < events.size(); ++i) {
      ASSERT_LT(IdParts(events[i - 1].id), IdParts(events[i].id)) << "at " << i;
    }
    if (!events.empty()) {
      EXPECT_EQ(IdParts(events.front().id), IdParts(EndId(false)));
      EXPECT_EQ(IdParts(events.back().id), IdParts(EndId(true)));
    }
  }
  // The client id of the reader connection of meta:events.
  std::string ReaderClientId() {
    std::istringstream list(redis().Cli("CLIENT LIST"));
    std::string line;
    while (std::getline(list, line)) {
      if (line.find("name=ondrel-events-meta ") == std::string::npos) continue;
      size_t at = line.find("id=") + 3;
      return line.substr(at, line.find(' ', at) - at);
    }
    return "";
  }

  int port_ = 0;
  TempDir state_{"ondrel-state"};
  TempDir files_{"ondrel-files"};
};

TEST_F(EventStreamProcessTest, CurlFollowsResumesAndIsRefusedOnBadInput) {
  auto p = Start(true);
  ASSERT_TRUE(Eventually([&] { return redis().Cli("EXISTS file:events") == "1"; }));
  std::string live;
  std::thread curl(
      [&] { live = RunCommand("curl -sN -i --max-time 4 '" + Url("?streams=meta") + "'"); });
  std::this_thread::sleep_for(1500ms);
  redis().Cli("SET file:abc/title hello");
  redis().Cli("SET file:abc/a/b x");
  redis().Cli("DEL file:abc/title");
  curl.join();

  EXPECT_NE(live.find("HTTP/1.1 200 OK"), std::string::npos) << live;
  EXPECT_NE(live.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(live.find("Access-Control-Allow-Origin: *"), std::string::npos);
  EXPECT_NE(live.find("Cache-Control: no-cache"), std::string::npos);
  // The position first, then one event per entry; each id is the position after it.
  ASSERT_NE(live.find("\r\n\r\nid: meta-"), std::string::npos) << live;
  const std::string set1 = "event: set\ndata: {\"type\":\"set\",\"key\":\"file:abc/title\",\"ts\":";
  const std::string set2 = "event: set\ndata: {\"type\":\"set\",\"key\":\"file:abc/a/b\",\"ts\":";
  const std::string del = "event: del\ndata: {\"type\":\"del\",\"key\":\"file:abc/title\",\"ts\":";
  size_t a = live.find(set1), b = live.find(set2), c = live.find(del);
  ASSERT_NE(a, std::string::npos) << live;
  ASSERT_NE(b, std::string::npos) << live;
  ASSERT_NE(c, std::string::npos) << live;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_NE(live.find("\"hashId\":\"abc\",\"property\":\"a/b\"}\n\n"), std::string::npos);
  EXPECT_TRUE(p->WaitForLog("[API] GET /api/events/stream ", 10s));

  // Resuming after the first event gives the other two, then the stream goes on live.
  size_t idAt = live.rfind("id: ", a);
  std::string firstId = live.substr(idAt + 4, live.find('\n', idAt) - idAt - 4);
  std::string resumed = RunCommand("curl -sN --max-time 2 -H 'Last-Event-ID: " + firstId + "' '" +
                                   Url("?streams=meta") + "'");
  EXPECT_EQ(resumed.find(set1), std::string::npos) << resumed;
  EXPECT_NE(resumed.find(set2), std::string::npos) << resumed;
  EXPECT_NE(resumed.find(del), std::string::npos) << resumed;
  EXPECT_EQ(resumed.find("event: reset"), std::string::npos);
  // ?since= does the same for a client that cannot send the header.
  EXPECT_EQ(RunCommand("curl -sN --max-time 2 '" + Url("?streams=meta&since=" + firstId) + "'"),
            resumed);

  // An id the stream never held (older than its first entry): a reset, then all of it.
  std::string old =
      RunCommand("curl -sN --max-time 2 '" + Url("?streams=meta&since=meta-1000-0") + "'");
  size_t reset = old.find("id: meta-0-0\nevent: reset\ndata: {\"stream\":\"meta\"}\n\n");
  ASSERT_NE(reset, std::string::npos) << old;
  EXPECT_LT(reset, old.find(set1));

  // Both streams: the file stream's startup reset entry comes first, in the poll form.
  std::string both = RunCommand("curl -sN --max-time 2 '" + Url("?since=file-0-0.meta-0-0") + "'");
  EXPECT_NE(both.find("event: reset\ndata: {\"type\":\"reset\",\"path\":\"\",\"timestamp\":"),
            std::string::npos)
      << both;
  EXPECT_NE(both.find("\"watcherId\":\"startup\"}"), std::string::npos);
  EXPECT_NE(both.find("id: file-"), std::string::npos);
  EXPECT_NE(both.find(".meta-"), std::string::npos);

  struct Bad {
    std::string query, header, message;
  };
  const Bad bad[] = {
      {"?since=meta-1", "", "invalid event id"},
      {"", "Last-Event-ID: x.y", "invalid event id"},
      {"?streams=meta,other", "", "unknown stream: other"},
  };
  for (const auto& b2 : bad) {
    SCOPED_TRACE(b2.query + b2.header);
    std::string out = RunCommand("curl -s -i --max-time 5 " +
                                 (b2.header.empty() ? "" : "-H '" + b2.header + "' ") + "'" +
                                 Url(b2.query) + "'");
    EXPECT_NE(out.find("HTTP/1.1 400 Bad Request"), std::string::npos) << out;
    EXPECT_NE(out.find("{\"error\":\"Bad Request\",\"message\":\"" + b2.message + "\"}"),
              std::string::npos)
        << out;
  }
}

TEST_F(EventStreamProcessTest, FileStreamIsRefusedWithoutFileWatching) {
  auto p = Start(false);
  std::string out = RunCommand("curl -s -i --max-time 5 '" + Url("?streams=file") + "'");
  EXPECT_NE(out.find("HTTP/1.1 400 Bad Request"), std::string::npos) << out;
  EXPECT_NE(out.find("stream file is not served: file watching is off"), std::string::npos);
  // The default is then the metadata stream alone.
  std::string def = RunCommand("curl -sN --max-time 1 '" + Url() + "'");
  EXPECT_EQ(def.rfind("id: meta-", 0), 0u) << def;
  EXPECT_EQ(def.find("file-"), std::string::npos);
}

TEST_F(EventStreamProcessTest, BurstReachesEverySubscriberExactlyOnceInOrder) {
  auto p = Start();
  std::vector<std::unique_ptr<Follower>> followers;
  for (int i = 0; i < 100; ++i) {
    auto mode = i < 10   ? Follower::Mode::kSlow
                : i < 20 ? Follower::Mode::kReconnecting
                         : Follower::Mode::kNormal;
    followers.push_back(std::make_unique<Follower>(port_, "/api/events/stream?since=meta-0-0", mode,
                                                   static_cast<unsigned>(i)));
  }
  ASSERT_TRUE(Eventually([&] {
    for (auto& f : followers) {
      if (f->Connections() == 0) return false;
    }
    return true;
  }));
  constexpr int kSets = 100000;
  Burst("b", 0, kSets);
  Settle(kSets);
  long len = Len();
  std::string last = EndId(true);
  for (auto& f : followers) {
    ASSERT_TRUE(Eventually([&] { return f->Reached(last); }, 180s)) << f->Count() << " of " << len;
  }
  for (size_t i = 0; i < followers.size(); ++i) {
    SCOPED_TRACE("subscriber " + std::to_string(i));
    followers[i]->Stop();
    auto events = followers[i]->Events();
    ExpectWholeStream(events, len);
    // The entries are the SETs in the order they were made.
    for (size_t k = 0; k < events.size(); ++k) {
      ASSERT_NE(events[k].data.find("\"key\":\"file:b/" + std::to_string(k) + "\""),
                std::string::npos)
          << events[k].data;
    }
    if (i >= 10 && i < 20) {
      EXPECT_GT(followers[i]->Connections(), 1);
    }
  }
}

TEST_F(EventStreamProcessTest, RestartGivesResetThenTheRebuiltStream) {
  redis().Cli("MSET file:a/title A file:a/year 1 file:b/x 1");
  redis().Cli("SADD file:__index__ a b");
  auto p = Start();
  ASSERT_TRUE(Eventually([&] { return Len() == 3; }));
  std::vector<std::unique_ptr<Follower>> followers;
  for (int i = 0; i < 3; ++i) {
    followers.push_back(std::make_unique<Follower>(port_, "/api/events/stream?since=meta-0-0",
                                                   Follower::Mode::kNormal, i));
  }
  for (auto& f : followers) ASSERT_TRUE(Eventually([&] { return f->Count() == 3; }));
  std::string before = EndId(true);

  // The followers reconnect by themselves, with the last id they saw, once the service is back
  // on the same port.
  p->Signal(SIGTERM);
  ASSERT_TRUE(p->Wait(30s).has_value());
  p.reset();
  auto env = Env(false);
  env["ONDREL_HTTP_PORT"] = std::to_string(port_);
  p = StartOndrel(env);
  ASSERT_TRUE(Eventually([&] { return Len() == 3 && EndId(true) != before; }));
  redis().Cli("SET file:c/new 1");
  ASSERT_TRUE(Eventually([&] { return Len() == 4; }));
  for (auto& f : followers) {
    ASSERT_TRUE(Eventually([&] { return f->Reached(EndId(true)); }));
    f->Stop();
    auto events = f->Events();
    ASSERT_EQ(events.size(), 3u + 1u + 4u);
    EXPECT_EQ(events[3].event, "reset");
    EXPECT_EQ(events[3].data, "{\"stream\":\"meta\"}");
    EXPECT_EQ(events[3].id, "meta-0-0");
    ExpectWholeStream({events.begin() + 4, events.end()}, 4);
  }
}

TEST_F(EventStreamProcessTest, ReaderRecoversFromKilledConnectionAndRedisRestart) {
  auto p = Start();
  std::vector<std::unique_ptr<Follower>> followers;
  for (int i = 0; i < 5; ++i) {
    followers.push_back(std::make_unique<Follower>(port_, "/api/events/stream?since=meta-0-0",
                                                   Follower::Mode::kNormal, i));
  }
  ASSERT_TRUE(Eventually([&] { return !ReaderClientId().empty(); }));
  // The reader's connection is killed twice in the middle of a load.
  for (int round = 0; round < 3; ++round) {
    Burst("k", round * 5000, 5000);
    if (round < 2) {
      std::string id;
      ASSERT_TRUE(Eventually([&] { return !(id = ReaderClientId()).empty(); }));
      EXPECT_EQ(redis().Cli("CLIENT KILL ID " + id), "1");
    }
  }
  Settle(15000);
  ASSERT_TRUE(p->WaitForLog("[EventStream] Warning: reading meta:events failed", 10s));
  for (auto& f : followers) {
    ASSERT_TRUE(Eventually([&] { return f->Reached(EndId(true)); }));
    ExpectWholeStream(f->Events(), Len());
  }

  // Redis restarted (it keeps nothing): the stream that comes back is a new one.
  redis().Stop();
  redis().Start();
  int i = 0;
  ASSERT_TRUE(Eventually([&] {
    redis().Cli("SET file:r/" + std::to_string(i++) + " v");
    std::this_thread::sleep_for(100ms);
    return Len() > 0;
  }));
  Burst("r", 1000, 2000);
  Settle(2001);
  for (auto& f : followers) {
    ASSERT_TRUE(Eventually([&] { return f->Reached(EndId(true)); }));
    f->Stop();
    auto events = f->Events();
    ASSERT_GT(events.size(), 15000u);
    EXPECT_EQ(events[15000].event, "reset");
    ExpectWholeStream({events.begin() + 15001, events.end()}, Len());
  }
}

}  // namespace
}  // namespace ondrel::testing
