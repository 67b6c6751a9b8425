/*
 * Checks how the leader's advertised addresses are derived from the configuration and how the
 * stored record is handed out and written as JSON. buildLeaderInfo only computes a record;
 * LeaderInfo stays empty until SetLeaderInfo stores one.
 */
#include "leader/election.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "json/writer.h"

namespace ondrel::leader {
namespace {

config::Config defaults() {
  config::Config c;
  c.APIPort = 8180;
  c.HTTPPort = 9000;
  c.RedisPort = 6379;
  return c;
}

TEST(Leader, DefaultAddresses) {
  auto c = defaults();
  LeaderInfoProvider p(c);
  auto info = p.buildLeaderInfo();
  std::string ip = getLocalIP();
  EXPECT_EQ(info.Hostname, hostname());
  EXPECT_EQ(info.BaseUrl, "http://" + ip + ":8180");
  EXPECT_EQ(info.WebdavUrl, info.BaseUrl + "/webdav");
  EXPECT_EQ(info.ApiUrl, "http://" + ip + ":9000");
  EXPECT_EQ(info.RedisUrl, "redis://" + ip + ":6379");
  // The internal address pairs the host name with HTTPPort, whereas the default public one pairs
  // the IP with APIPort.
  EXPECT_EQ(info.WebdavUrlInternal, "http://" + hostname() + ":9000/webdav");
  EXPECT_EQ(info.PID, getpid());
  EXPECT_NE(ip.rfind("127.", 0), 0u) << "loopback must never be chosen";
}

TEST(Leader, BaseURLIsUsedAsItStands) {
  auto c = defaults();
  c.BaseURL = "https://media.example/";
  LeaderInfoProvider p(c);
  auto info = p.buildLeaderInfo();
  EXPECT_EQ(info.BaseUrl, "https://media.example/");
  // The configured slash is not trimmed before the suffix is added, hence the double slash.
  EXPECT_EQ(info.WebdavUrl, "https://media.example//webdav");
  EXPECT_EQ(info.ApiUrl, "http://" + getLocalIP() + ":9000");
}

TEST(Leader, LeaderInfoRefreshesOnlyTimestamp) {
  auto c = defaults();
  LeaderInfoProvider p(c);
  EXPECT_FALSE(p.LeaderInfo().has_value());
  p.SetLeaderInfo(p.buildLeaderInfo());
  auto a = p.LeaderInfo();
  // The pause lets the clock move on, since the timestamps are compared strictly.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto b = p.LeaderInfo();
  ASSERT_TRUE(a && b);
  EXPECT_GT(b->Timestamp, a->Timestamp);
  // With the timestamps made equal, comparing the JSON covers the remaining written fields at
  // once.
  b->Timestamp = a->Timestamp;
  json::Writer wa, wb;
  WriteJSON(wa, *a);
  WriteJSON(wb, *b);
  EXPECT_EQ(wa.str(), wb.str());
}

TEST(Leader, JSONKeyOrder) {
  // Distinct values make a swapped pair of fields visible in the output.
  LeaderLockInfo info{"h", "b", "a", "r", "w", "wi", 5, 7};
  json::Writer w;
  WriteJSON(w, info);
  EXPECT_EQ(w.str(), R"({"hostname":"h","baseUrl":"b","apiUrl":"a","redisUrl":"r","webdavUrl":"w",)"
                     R"("webdavUrlInternal":"wi","timestamp":5,"pid":7})");
}

}  // namespace
}  // namespace ondrel::leader
