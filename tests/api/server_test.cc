/*
 * Sends requests through the fixture's running server with Do and compares status, headers and
 * body with exact text or fragments. The tests take in the health and status answers with and
 * without Redis, the router's own replies, the escaping of the request log, the metrics text and a
 * second server that cannot bind. Fragments stop just before a value that changes from run to run,
 * such as a timestamp or an uptime, so the checks hold on each host and at each hour.
 */
#include <gtest/gtest.h>

#include "api/fixture.h"
#include "metrics/exposition.h"
#include "metrics/registry.h"

namespace ondrel::testing {
namespace {

using ServerTest = ApiTest;

TEST_F(ServerTest, HealthAndStatus) {
  auto r = Do("GET", "/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json");
  EXPECT_NE(r.body.find(R"({"status":"ok","redis":true,"timestamp":")"), std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find(R"("leader":{"hostname":)"), std::string::npos);
  EXPECT_EQ(r.body.back(), '\n');
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin").value_or(""), "*");

  // Written straight to Redis, past the server: the fragment below expects "fileCount":3, the size
  // of this set.
  redis().Cli("SADD file:__index__ a b c");
  r = Do("GET", "/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"({"status":"ok","redis":true,"serviceName":"ondrel","version":"1.0.0",)"
                        R"("uptimeSeconds":)"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find(R"("fileCount":3,"leader":{)"), std::string::npos) << r.body;
}

TEST_F(ServerTest, RouterEdges) {
  auto r = Do("OPTIONS", "/health");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "");
  // The router's own 405, 404 and 301 replies come from no route; on the first two the test pins
  // that they lack the header that /health carries.
  EXPECT_FALSE(r.Header("Access-Control-Allow-Origin"));

  r = Do("GET", "/nope");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_FALSE(r.Header("Access-Control-Allow-Origin"));

  // A doubled slash is answered with a redirect to the collapsed path, and the query survives:
  // /meta//x?y=1 becomes /meta/x?y=1.
  r = Do("GET", "/meta//x?y=1");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Header("Location").value_or(""), "/meta/x?y=1");
}

TEST_F(ServerTest, RequestLogEscapesControlBytesOfThePath) {
  ::testing::internal::CaptureStderr();
  // Decoded, the path holds CR LF, NUL, DEL, a tab and a two-byte UTF-8 letter. The log must show
  // the control bytes as escapes and pass the letter unchanged.
  auto r = Do("GET", "/meta/x%0D%0A2024/01/01%2000:00:00%20main.cc:1:%20forged%00%7F%09%C3%A9");
  (void)server_->Stop();  // every log line of the request is out once the server has stopped
  server_.reset();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 404);
  EXPECT_NE(
      log.find(
          "[API] GET /meta/x\\r\\n2024/01/01 00:00:00 main.cc:1: forged\\x00\\x7f\\t\xC3\xA9 "),
      std::string::npos)
      << log;
  // The line feed in this pattern is a real byte. The escaped line holds a backslash and an n
  // there, so only a raw line break could match.
  EXPECT_EQ(log.find("\n2024/01/01 00:00:00 main.cc:1: forged"), std::string::npos) << log;
}

// GET /metrics counts requests by their route's pattern (a HEAD on a GET route under the GET
// route's pattern), and a component built later shows its own families through Metrics().
TEST_F(ServerTest, MetricsCountRequestsAndTakeCollectorsOfComponents) {
  for (int i = 0; i < 3; i++) ASSERT_EQ(Do("GET", "/health").status, 200);
  ASSERT_EQ(Do("HEAD", "/meta/h/title").status, 404);
  ASSERT_EQ(Do("GET", "/meta/h/title").status, 404);
  const metrics::Registry::Id id = server_->Metrics().Add(
      [](metrics::Exposition& e) { e.Gauge("ondrel_stream_subscribers", "Subscribers.", 2); });
  auto r = Do("GET", "/metrics");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type").value_or(""), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin").value_or(""), "*");  // a route as any other
  // The line feeds at both ends force a match of the whole line, so a count of 3 is not mistaken
  // for 30.
  for (const char* line : {
           "\nondrel_http_requests_total{route=\"/health\",method=\"GET\",status=\"2xx\"} 3\n",
           "\nondrel_http_requests_total{route=\"/meta/{hash}/{key:.*}\",method=\"HEAD\","
           "status=\"4xx\"} 1\n",
           "\nondrel_http_requests_total{route=\"/meta/{hash}/{key:.*}\",method=\"GET\","
           "status=\"4xx\"} 1\n",
           "\nondrel_stream_subscribers 2\n",
       }) {
    EXPECT_NE(r.body.find(line), std::string::npos) << line << r.body;
  }
  server_->Metrics().Remove(id);
  // This second scrape still reports 1 for /metrics: a request is counted only after its own
  // answer has been built.
  r = Do("GET", "/metrics");
  EXPECT_EQ(r.body.find("ondrel_stream_subscribers"), std::string::npos);
  // The first scrape is counted too, under its own route.
  EXPECT_NE(r.body.find("{route=\"/metrics\",method=\"GET\",status=\"2xx\"} 1\n"),
            std::string::npos);
}

TEST_F(ServerTest, StartOnATakenPortReturnsTheBindErrorAndStartsNothing) {
  // The fixture's server holds its port; a second one on the same port cannot bind.
  ::testing::internal::CaptureStderr();
  auto second = api::Server::NewServer(cfg_, provider_.get(), nullptr, nullptr, store_.get());
  Error err = second->Start();
  EXPECT_EQ(err.message(),
            "listen tcp 127.0.0.1:" + std::to_string(port()) + ": bind: address already in use");
  Result<int64_t> n = second->RepublishMetadata();
  ASSERT_TRUE(n.failed());
  EXPECT_EQ(n.error().message(), "meta publisher not initialized");
  // Stop must succeed after a failed Start too, and stay silent: the captured log may not hold its
  // stopping line.
  EXPECT_TRUE(second->Stop().ok());
  second.reset();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("[API] Stopping HTTP server..."), std::string::npos) << log;
  EXPECT_EQ(log.find("[MetaPublisher] Started"), std::string::npos) << log;
  // The first server serves on.
  EXPECT_EQ(Do("GET", "/health").status, 200);
}

class DegradedTest : public ApiTest {
  // Puts the fixture on its path without storage. Both endpoints must then still answer, health
  // with 200 and a degraded status, and the file count falls back to 0.
  bool ConnectStorage() override { return false; }
};

TEST_F(DegradedTest, HealthDegradedWithoutRedis) {
  auto r = Do("GET", "/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"({"status":"degraded","redis":false,)"), std::string::npos) << r.body;
  r = Do("GET", "/status");
  EXPECT_NE(r.body.find(R"("fileCount":0)"), std::string::npos) << r.body;
}

}  // namespace
}  // namespace ondrel::testing
