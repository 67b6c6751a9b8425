// The event stream endpoint over the real HTTP server and a real Redis, with short limits:
// resuming from every kind of position, a stream emptied and rebuilt while followed, keep-alive
// comments, the subscriber limit, a reader too slow for the write limit, HEAD, and the end of
// every stream when the hub stops.

#include "api/event_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../http/test_server.h"
#include "http/router.h"
#include "redis/pool.h"
#include "stream/hub.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/redis_server.h"
#include "support/sse_client.h"

namespace ondrel::api {
namespace {

using namespace std::chrono_literals;
using ondrel::testing::Eventually;
using ondrel::testing::SseClient;
using ondrel::testing::SseEvent;

class EventStreamTest : public ondrel::testing::RedisTest {
 protected:
  void Serve(stream::HubOptions hubOptions, EventStreamOptions options) {
    redis::Options o;
    o.addr = redis().address();
    pool_ = std::make_shared<redis::Pool>(o);
    hub_ = std::make_unique<stream::Hub>([this] { return pool_; }, true, hubOptions);
    ASSERT_TRUE(hub_->Start().ok());
    handlers_ = std::make_unique<EventStreamHandlers>(hub_.get(), options);
    handlers_->RegisterRoutes(router_);
    server_ = std::make_unique<http::testing::TestServer>(
        [this](http::ResponseWriter& w, http::Request& r) { router_.Serve(w, r); });
  }
  void TearDown() override {
    if (hub_) hub_->Stop();
    server_.reset();
  }
  std::string Cli(const std::string& args) { return redis().Cli(args); }
  std::unique_ptr<SseClient> Open(const std::string& query, const std::string& last = "",
                                  std::chrono::milliseconds timeout = 500ms) {
    return std::make_unique<SseClient>(server_->port(), "/api/events/stream" + query, last,
                                       timeout);
  }
  // The events (not the blocks with an id alone) until nothing came for the client's timeout.
  static std::vector<SseEvent> Drain(SseClient& c) {
    std::vector<SseEvent> out;
    while (auto e = c.Next()) {
      if (!e->event.empty() || !e->data.empty()) out.push_back(*e);
    }
    return out;
  }
  // The numbers of the keys file:h/<n> of metadata events, "R" for a reset.
  static std::string Keys(const std::vector<SseEvent>& events) {
    std::string out;
    for (const auto& e : events) {
      if (!out.empty()) out += ",";
      if (e.event == "reset") {
        out += "R";
        continue;
      }
      size_t at = e.data.find("file:h/") + 7;
      out += e.data.substr(at, e.data.find('"', at) - at);
    }
    return out;
  }
  void Add(int ms) {
    Cli("XADD meta:events " + std::to_string(ms) + "-1 type set key file:h/" + std::to_string(ms) +
        " ts " + std::to_string(ms));
  }

  std::shared_ptr<redis::Pool> pool_;
  std::unique_ptr<stream::Hub> hub_;
  std::unique_ptr<EventStreamHandlers> handlers_;
  http::Router router_;
  std::unique_ptr<http::testing::TestServer> server_;
};

TEST_F(EventStreamTest, ResumesFromEveryKindOfPosition) {
  for (int i = 1; i <= 12; ++i) Add(i);  // before the start: in Redis only
  stream::HubOptions ho;
  ho.reader.bufferEntries = 5;
  ho.catchUpCount = 3;  // catching up takes several reads
  Serve(ho, {});
  for (int i = 13; i <= 20; ++i) Add(i);  // read by the reader: 16..20 stay in its buffer
  ASSERT_TRUE(Eventually([&] {
    auto c = Open("?streams=meta", "meta-19-1", 200ms);
    return Keys(Drain(*c)) == "20";
  }));

  struct Case {
    std::string since;
    std::string keys;
  };
  const Case cases[] = {
      {"meta-0-0", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20"},
      {"meta-4-1", "5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20"},  // before the buffer
      {"meta-12-1", "13,14,15,16,17,18,19,20"},                    // the reader's start
      {"meta-17-1", "18,19,20"},                                   // in the buffer
      {"meta-20-1", ""},                                           // at the end
      // Ids the stream does not hold: emptied, rebuilt or trimmed since.
      {"meta-7-5", "R,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20"},
      {"meta-99-0", "R,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20"},
  };
  std::vector<std::unique_ptr<SseClient>> open;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since);
    auto client = Open("?streams=meta", c.since);
    ASSERT_EQ(client->status(), 200);
    EXPECT_EQ(client->Header("Content-Type"), "text/event-stream");
    EXPECT_EQ(Keys(Drain(*client)), c.keys);
    open.push_back(std::move(client));
  }
  // Every one of them goes on live from where it is, and a reset's id starts the stream over.
  Add(21);
  for (size_t i = 0; i < open.size(); ++i) {
    SCOPED_TRACE(cases[i].since);
    auto events = Drain(*open[i]);
    EXPECT_EQ(Keys(events), "21");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, "meta-21-1");
  }
}

TEST_F(EventStreamTest, StreamEmptiedAndRebuiltWhileFollowed) {
  stream::HubOptions ho;
  ho.reader.block = 100ms;
  Serve(ho, {});
  auto c = Open("?streams=meta");
  Add(1);
  Add(2);
  EXPECT_EQ(Keys(Drain(*c)), "1,2");
  // Deleted and written again with ids below the old ones, as in one millisecond: no id of the
  // new stream comes after the old position, and still nothing is skipped.
  Cli("DEL meta:events");
  Add(1);
  auto events = Drain(*c);
  EXPECT_EQ(Keys(events), "R,1");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].id, "meta-0-0");
  EXPECT_EQ(events[0].data, "{\"stream\":\"meta\"}");
  EXPECT_EQ(events[1].id, "meta-1-1");
  EXPECT_EQ(hub_->ReaderOf("meta")->Generation(), 2u);
  // Deleted and left empty: the reset comes without waiting for a new entry.
  Cli("DEL meta:events");
  EXPECT_EQ(Keys(Drain(*c)), "R");
  Add(5);
  EXPECT_EQ(Keys(Drain(*c)), "5");
}

TEST_F(EventStreamTest, KeepAliveLimitAndHead) {
  stream::HubOptions ho;
  ho.maxSubscribers = 2;
  EventStreamOptions eo;
  eo.keepAlive = 100ms;
  eo.peerCheck = 50ms;
  Serve(ho, eo);
  auto a = Open("?streams=meta");
  auto b = Open("?streams=file,meta");
  ASSERT_EQ(a->status(), 200);
  ASSERT_EQ(b->status(), 200);
  auto first = b->Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id.rfind("file-", 0), 0u) << first->id;
  EXPECT_NE(first->id.find(".meta-"), std::string::npos);
  EXPECT_TRUE(first->data.empty());
  ASSERT_TRUE(a->Next());  // its id block, then nothing but comments
  for (int i = 0; i < 2; ++i) {
    auto e = a->Next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->comment, " keep-alive");
    EXPECT_TRUE(e->data.empty());
  }

  auto c = Open("?streams=meta");
  EXPECT_EQ(c->status(), 503);
  EXPECT_NE(c->body().find("server busy"), std::string::npos) << c->body();
  // A subscriber that goes frees its place without sending anything more.
  a->Close();
  ASSERT_TRUE(Eventually([&] { return hub_->Subscribers() == 1; }));
  auto d = Open("?streams=meta");
  EXPECT_EQ(d->status(), 200);

  b.reset();
  d.reset();
  ASSERT_TRUE(Eventually([&] { return hub_->Subscribers() == 0; }));
  auto head = ondrel::testing::HttpDo(server_->port(), "HEAD", "/api/events/stream");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Type").value_or(""), "text/event-stream");
  EXPECT_EQ(hub_->Subscribers(), 0u);
}

TEST_F(EventStreamTest, ReaderTooSlowForTheWriteLimitIsDropped) {
  EventStreamOptions eo;
  eo.writeTimeout = 300ms;
  Serve({}, eo);
  auto slow = Open("?streams=meta");
  ASSERT_EQ(slow->status(), 200);
  // About 40 MB of events, more than the socket buffers hold, while the client reads nothing.
  std::string big(2000, 'x');
  std::vector<std::vector<std::string>> cmds;
  for (int i = 0; i < 20000; ++i) {
    cmds.push_back({"XADD", "meta:events", "*", "type", "set", "key", "file:h/" + big, "ts", "1"});
  }
  ASSERT_TRUE(pool_->Pipeline(cmds, redis::After(30s)).ok());
  ASSERT_TRUE(Eventually([&] { return hub_->Subscribers() == 0; }));
  // What it did receive ends at an event boundary, and it resumes from the last id it saw.
  int got = 0;
  while (auto e = slow->Next()) got += !e->data.empty();
  EXPECT_TRUE(slow->ended());
  EXPECT_GT(got, 0);
  EXPECT_LT(got, 20000);
  auto again = Open("?streams=meta", slow->lastId(), 2000ms);
  int rest = 0;
  while (rest < 20000 - got) {
    auto e = again->Next();
    ASSERT_TRUE(e) << rest;
    rest += !e->data.empty();
  }
  EXPECT_EQ(got + rest, 20000);
}

TEST_F(EventStreamTest, StopEndsEveryStreamAtOnce) {
  Serve({}, {});
  std::vector<std::unique_ptr<SseClient>> clients;
  for (int i = 0; i < 20; ++i) clients.push_back(Open("", "", 100ms));
  ASSERT_EQ(hub_->Subscribers(), 20u);
  hub_->Stop();
  for (auto& c : clients) {
    ASSERT_TRUE(Eventually([&] {
      c->Next();
      return c->ended();
    }));
  }
  auto late = Open("");
  EXPECT_EQ(late->status(), 503);
  EXPECT_NE(late->body().find("event stream not running"), std::string::npos);
}

}  // namespace
}  // namespace ondrel::api
