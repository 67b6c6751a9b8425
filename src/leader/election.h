#pragma once

// The leader module owns this instance's address record (what /leader reports) and the
// host's addresses and name it is built from.

#include <cstdint>
#include <optional>
#include <string>

#include "config/config.h"

namespace ondrel::json {
class Writer;
}

namespace ondrel::leader {

// This instance's address record. There is no election: an instance reports itself.
struct LeaderLockInfo {
  std::string Hostname;
  std::string BaseUrl;
  std::string ApiUrl;
  std::string RedisUrl;
  std::string WebdavUrl;
  std::string WebdavUrlInternal;
  int64_t Timestamp = 0;
  int64_t PID = 0;
};

// Writes the record as a JSON object, fields in declaration order.
void WriteJSON(json::Writer& w, const LeaderLockInfo& info);

class LeaderInfoProvider {
 public:
  explicit LeaderInfoProvider(const config::Config& config) : config_(config) {}

  // Builds a new record from the configuration and the host's addresses.
  LeaderLockInfo buildLeaderInfo() const;
  // Stores the record built at start; called once before other tasks start.
  void SetLeaderInfo(LeaderLockInfo info) { leaderInfo_ = std::move(info); }
  // A copy of the stored record with Timestamp set to now; nullopt before SetLeaderInfo.
  std::optional<LeaderLockInfo> LeaderInfo() const;

 private:
  const config::Config& config_;
  std::optional<LeaderLockInfo> leaderInfo_;
};

// The first non-loopback IPv4 interface address, else the host name ("" when unreadable).
std::string getLocalIP();
// The host name, "" when it cannot be read.
std::string hostname();

}  // namespace ondrel::leader
