// The file-watching endpoints through the real router and HTTP server.

#include <gtest/gtest.h>

#include <string>

#include "api/fixture.h"
#include "redis/pool.h"
#include "support/temp_dir.h"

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
  // The start of the poller left its reset entry.
  auto first = Do("GET", "/api/events/poll").body;
  EXPECT_EQ(first.rfind(R"({"events":[{"type":"reset","path":"","timestamp":)", 0), 0u) << first;
  EXPECT_NE(first.find(R"(,"watcherId":"startup"}],"count":1})"), std::string::npos) << first;
  ASSERT_TRUE(store_->ClearStream("file:events").ok());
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

// The id in a body {"id":"........",...}.
std::string idOf(const std::string& body) {
  auto at = body.find("\"id\":\"");
  return at == std::string::npos ? "" : body.substr(at + 6, 8);
}

TEST_F(WatchingApiTest, WatcherManagement) {
  // Start from no definitions.
  auto list = Do("GET", "/api/watchers").body;
  ASSERT_TRUE(Do("DELETE", "/api/watchers/" + idOf(list)).status == 200) << list;
  EXPECT_EQ(Do("GET", "/api/watchers").body, "{\"watchers\":[],\"count\":0}\n");

  testing::WriteFile(files_ / "tv/a.mkv", "a");
  testing::WriteFile(files_ / "tv/b.mkv", "b");
  auto created = Do("POST", "/api/watchers", "{\"PATH\":\"" + files_.path() + "/tv\"}");
  EXPECT_EQ(created.status, 201);
  std::string id = idOf(created.body);
  ASSERT_EQ(id.size(), 8u) << created.body;
  EXPECT_NE(created.body.find("\"intervalMs\":30000,\"enabled\":false,\"createdAt\":"),
            std::string::npos)
      << created.body;

  struct Case {
    std::string method, target, body;
    int status;
    std::string want;  // exact body, or a part of it when it starts with "~"
  } cases[] = {
      {"POST", "/api/watchers", "", 400,
       R"({"error":"Bad Request","message":"invalid JSON body"})"},
      {"POST", "/api/watchers", "[1]", 400, "~invalid JSON body"},
      {"POST", "/api/watchers", R"({"path":5})", 400, "~invalid JSON body"},
      {"POST", "/api/watchers", R"({"path":""})", 400,
       R"({"error":"Bad Request","message":"path is required"})"},
      {"PUT", "/api/watchers/" + id, R"({"intervalMs":100,"path":null})", 200,
       "~\"intervalMs\":5000,\"enabled\":false,"},
      {"PUT", "/api/watchers/" + id, R"({"path":""})", 400,
       R"({"error":"Bad Request","message":"path cannot be empty"})"},
      {"PUT", "/api/watchers/nope", "{}", 404,
       R"({"error":"Not Found","message":"watcher not found: nope"})"},
      {"PUT", "/api/watchers/" + id, "", 400, "~invalid JSON body"},
      {"GET", "/api/watchers/scan-all", "", 404, "~watcher not found: scan-all"},
      {"GET", "/api/watchers/" + id, "", 200,
       "~\"active\":false,\"lastScan\":0,\"fileCount\":0,\"isScanning\":false}"},
      {"POST", "/api/watchers/" + id + "/scan", "", 200,
       R"({"fileCount":2,"message":"Scan triggered","status":"ok"})"},
      {"POST", "/api/watchers/nope/scan", "", 404, "~watcher not found: nope"},
      {"POST", "/api/watchers/" + id + "/reset", "", 200,
       R"({"fileCount":2,"message":"Reset complete","status":"ok","watcherId":")" + id + "\"}"},
      {"POST", "/api/watchers/nope/reset", "", 404, "~watcher not found: nope"},
      // Nothing enabled: no files; the republish has no publisher and reports 0.
      {"POST", "/api/watchers/scan-all", "", 200,
       R"({"message":"All watchers scanned","status":"ok","totalFiles":0})"},
      {"POST", "/api/watchers/reset-all", "", 200,
       R"({"message":"All watchers reset","republishedEvents":0,"status":"ok","totalFiles":0})"},
      {"PUT", "/api/watchers/" + id, R"({"enabled":true})", 200, "~\"enabled\":true,"},
      {"POST", "/api/watchers/reset-all", "", 200,
       R"({"message":"All watchers reset","republishedEvents":0,"status":"ok","totalFiles":2})"},
      {"PATCH", "/api/watchers/" + id, "", 405, ""},
      {"DELETE", "/api/watchers/" + id, "", 200, R"({"message":"Watcher deleted","status":"ok"})"},
      {"DELETE", "/api/watchers/" + id, "", 404, "~watcher not found: " + id},
  };
  for (const auto& c : cases) {
    auto r = Do(c.method, c.target, c.body);
    std::string what = c.method + " " + c.target + " " + c.body;
    EXPECT_EQ(r.status, c.status) << what << " -> " << r.body;
    if (!c.want.empty() && c.want[0] == '~') {
      EXPECT_NE(r.body.find(c.want.substr(1)), std::string::npos) << what << " -> " << r.body;
    } else if (c.status != 405) {
      EXPECT_EQ(r.body, c.want + "\n") << what;
    }
  }
  // The reset left one "reset" entry naming the watcher, then its files.
  auto events = Do("GET", "/api/events/poll").body;
  EXPECT_NE(events.find(R"("watcherId":")" + id + "\"}],\"count\":3}"), std::string::npos)
      << events;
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
  EXPECT_FALSE(server_->MountScan());
}

}  // namespace
}  // namespace ondrel::testing
