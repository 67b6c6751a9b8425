// The instance's own endpoints: health, status with uptime and file count, and the identity
// record of the instance with its URLs.

#include "api/instance.h"

#include <chrono>
#include <optional>

#include "api/common.h"
#include "base/timefmt.h"
#include "config/config.h"
#include "json/writer.h"
#include "leader/election.h"
#include "storage/client.h"

namespace ondrel::api {
namespace {

// Taken when the process starts, before the process entry runs.
const auto kProcessStart = std::chrono::steady_clock::now();

void writeLeaderField(json::Writer& j, leader::LeaderInfoProvider* provider) {
  if (!provider) return;
  if (auto info = provider->LeaderInfo()) {
    j.Key("leader");
    leader::WriteJSON(j, *info);
  }
}

}  // namespace

std::chrono::steady_clock::time_point ProcessStart() { return kProcessStart; }

void InstanceHandlers::RegisterRoutes(http::Router& rt) {
  auto on = [this, &rt](const char* path, const char* method, void (InstanceHandlers::*h)(W&, R&)) {
    rt.Handle(path, {method}, [this, h](W& w, R& r) { (this->*h)(w, r); });
  };
  on("/health", "GET", &InstanceHandlers::handleHealth);
  on("/status", "GET", &InstanceHandlers::handleStatus);
  on("/leader", "GET", &InstanceHandlers::handleLeader);
  on("/urls", "GET", &InstanceHandlers::handleURLs);
}

void InstanceHandlers::handleHealth(W& w, R&) {
  bool healthy = storage_ && storage_->Health();
  json::Writer j;
  j.BeginObject()
      .Field("status", healthy ? "ok" : "degraded")
      .Field("redis", healthy)
      .Field("timestamp", timefmt::RFC3339(std::chrono::system_clock::now()));
  writeLeaderField(j, leaderProvider_);
  j.EndObject();
  writeJSON(w, 200, j.str());
}

void InstanceHandlers::handleStatus(W& w, R&) {
  int64_t fileCount = 0;
  if (storageReady(storage_)) {
    auto n = storage_->CountHashIDs();
    if (n.ok()) fileCount = *n;
  }
  bool healthy = storage_ && storage_->Health();
  auto uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                 kProcessStart);
  json::Writer j;
  j.BeginObject()
      .Field("status", healthy ? "ok" : "degraded")
      .Field("redis", healthy)
      .Field("serviceName", config_.ServiceName)
      .Field("version", config_.ServiceVersion)
      .Field("uptimeSeconds", static_cast<int64_t>(uptime.count()))
      .Field("fileCount", fileCount);
  writeLeaderField(j, leaderProvider_);
  j.EndObject();
  writeJSON(w, 200, j.str());
}

void InstanceHandlers::handleLeader(W& w, R&) {
  auto info = leaderProvider_ ? leaderProvider_->LeaderInfo() : std::nullopt;
  if (!info) return writeError(w, 503, "no leader available");
  json::Writer j;
  leader::WriteJSON(j, *info);
  writeJSON(w, 200, j.str());
}

void InstanceHandlers::handleURLs(W& w, R&) {
  auto info = leaderProvider_ ? leaderProvider_->LeaderInfo() : std::nullopt;
  if (!info) return writeError(w, 503, "no leader available");
  json::Writer j;
  j.BeginObject()
      .Field("hostname", info->Hostname)
      .Field("baseUrl", info->BaseUrl)
      .Field("apiUrl", info->ApiUrl)
      .Field("redisUrl", info->RedisUrl)
      .Field("webdavUrl", info->WebdavUrl)
      .Field("webdavUrlInternal", info->WebdavUrlInternal)
      .EndObject();
  writeJSON(w, 200, j.str());
}

}  // namespace ondrel::api
