/*
 * Gathers this host's name and address, turns them with the configured ports into a record of
 * URLs, and writes such a record as JSON. buildLeaderInfo takes its address from getLocalIP, which
 * falls back to hostname. LeaderInfo copies the stored record, so the URLs stay as they were when
 * it was built and only the timestamp moves on.
 */
#include "leader/election.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>

#include "base/timefmt.h"
#include "json/writer.h"

namespace ondrel::leader {

void WriteJSON(json::Writer& w, const LeaderLockInfo& info) {
  w.BeginObject()
      .Field("hostname", info.Hostname)
      .Field("baseUrl", info.BaseUrl)
      .Field("apiUrl", info.ApiUrl)
      .Field("redisUrl", info.RedisUrl)
      .Field("webdavUrl", info.WebdavUrl)
      .Field("webdavUrlInternal", info.WebdavUrlInternal)
      .Field("timestamp", info.Timestamp)
      .Field("pid", info.PID)
      .EndObject();
}

std::string hostname() {
  char buf[256];
  if (::gethostname(buf, sizeof buf) != 0) return "";
  // gethostname may leave a name cut to the buffer's size without a terminator, so the last byte
  // is set before the buffer is read as a C string.
  buf[sizeof buf - 1] = '\0';
  return buf;
}

std::string getLocalIP() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    std::string found;
    for (auto* ifa = list; ifa && found.empty(); ifa = ifa->ifa_next) {
      // getifaddrs lists interfaces without an address too, with a null pointer here.
      if (!ifa->ifa_addr) continue;
      const unsigned char* b = nullptr;
      if (ifa->ifa_addr->sa_family == AF_INET) {
        b = reinterpret_cast<const unsigned char*>(
            &reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr);
      } else if (ifa->ifa_addr->sa_family == AF_INET6) {
        const auto* a6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr.s6_addr;
        static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(a6, kMapped, 12) == 0) b = a6 + 12;
      }
      if (!b || b[0] == 127) continue;  // not IPv4, or loopback
      found = fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
    }
    ::freeifaddrs(list);
    if (!found.empty()) return found;
  }
  return hostname();
}

LeaderLockInfo LeaderInfoProvider::buildLeaderInfo() const {
  std::string ip = getLocalIP();
  LeaderLockInfo info;
  info.Hostname = hostname();
  // A configured BaseURL replaces address and port together, and WebdavUrl follows it. The other
  // URLs are built from the host and ports regardless.
  info.BaseUrl =
      config_.BaseURL.empty() ? fmt::format("http://{}:{}", ip, config_.APIPort) : config_.BaseURL;
  info.WebdavUrl = info.BaseUrl + "/webdav";
  info.WebdavUrlInternal = fmt::format("http://{}:{}/webdav", info.Hostname, config_.HTTPPort);
  info.ApiUrl = fmt::format("http://{}:{}", ip, config_.HTTPPort);
  info.RedisUrl = fmt::format("redis://{}:{}", ip, config_.RedisPort);
  info.Timestamp = timefmt::NowMS();
  info.PID = ::getpid();
  return info;
}

std::optional<LeaderLockInfo> LeaderInfoProvider::LeaderInfo() const {
  if (!leaderInfo_) return std::nullopt;
  LeaderLockInfo copy = *leaderInfo_;
  copy.Timestamp = timefmt::NowMS();
  return copy;
}

}  // namespace ondrel::leader
