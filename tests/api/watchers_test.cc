// The file-watching endpoints through the real router and HTTP server.

#include <gtest/gtest.h>

#include <string>

#include "api/fixture.h"
#include "redis/pool.h"

namespace ondrel::testing {
namespace {

class WatchingApiTest : public ApiTest {
 protected:
  void Customize(config::Config& c) override { c.EnableFileWatcher = true; }
  void XAdd(const std::string& id, const std::string& path) {
    auto r = store_->GetRedisClient()->Call(
        {"XADD", "file:events", id, "type", "add", "path", path, "timestamp", "7"},
        redis::After(std::chrono::seconds(10)));
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
};

TEST_F(WatchingApiTest, PollBySinceAndLimit) {
  EXPECT_EQ(Do("GET", "/api/events/poll").body, "{\"events\":[],\"count\":0}\n");
  XAdd("1000-0", "a");
  XAdd("1000-1", "b<&>");
  XAdd("1001-0", "c");
  struct Case {
    const char* target;
    const char* want;
  } cases[] = {
      {"/api/events/poll?since=1000&limit=x",
       R"({"events":[{"type":"add","path":"c","timestamp":7},)"
       R"({"type":"add","path":"b\u003c\u0026\u003e","timestamp":7}],"count":2})"},
      {"/api/events/poll?since=abc&limit=1",
       R"({"events":[{"type":"add","path":"c","timestamp":7}],"count":1})"},
      {"/api/events/poll?since=1001", R"({"events":[],"count":0})"},
  };
  for (const auto& c : cases) {
    auto r = Do("GET", c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json");
    EXPECT_EQ(r.body, std::string(c.want) + "\n") << c.target;
  }
  for (int i = 0; i < 120; i++) XAdd("*", "n" + std::to_string(i));
  auto r = Do("GET", "/api/events/poll?limit=0");
  EXPECT_NE(r.body.find("\"count\":100}"), std::string::npos);
}

TEST_F(WatchingApiTest, RetiredScanEndpoints) {
  auto t = Do("POST", "/api/scan/trigger");
  EXPECT_EQ(t.status, 200);
  EXPECT_EQ(t.body,
            "{\"message\":\"Use POST /api/watchers/scan-all instead. This endpoint is "
            "deprecated.\",\"status\":\"ok\"}\n");
  auto s = Do("GET", "/api/scan/status");
  EXPECT_EQ(s.body,
            "{\"message\":\"Use GET /api/watchers instead. This endpoint is "
            "deprecated.\",\"status\":\"deprecated\"}\n");
  EXPECT_EQ(Do("GET", "/api/scan/trigger").status, 405);
}

class WatchingWithoutRedisTest : public WatchingApiTest {
  bool ConnectStorage() override { return false; }
};

TEST_F(WatchingWithoutRedisTest, PollAnswersAnEmptyList) {
  auto r = Do("GET", "/api/events/poll?since=5");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"events\":[],\"count\":0}\n");
}

TEST_F(ApiTest, WithoutTheFileWatcherItsRoutesDoNotExist) {
  for (const char* p : {"/api/events/poll", "/api/scan/status", "/api/watchers"}) {
    EXPECT_EQ(Do("GET", p).status, 404) << p;
  }
  EXPECT_FALSE(server_->mountScan());
}

}  // namespace
}  // namespace ondrel::testing
