#include <gtest/gtest.h>

#include "api/fixture.h"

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
  EXPECT_FALSE(r.Header("Access-Control-Allow-Origin"));

  r = Do("GET", "/nope");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_FALSE(r.Header("Access-Control-Allow-Origin"));

  r = Do("GET", "/meta//x?y=1");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Header("Location").value_or(""), "/meta/x?y=1");
}

class DegradedTest : public ApiTest {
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
