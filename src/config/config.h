#pragma once

// The config module owns the service's configuration: the record, its defaults, and its
// reading from the environment.

#include <cstdint>
#include <string>
#include <vector>

namespace ondrel::config {

// The configuration record, read once from the environment by Load and only read afterwards.
struct Config {
  std::string OndrelPath;
  std::string FilesPath;
  std::string ServiceName;
  std::string ServiceVersion;
  int64_t APIPort = 0;
  std::string BaseURL;
  int64_t RedisPort = 0;
  int64_t HTTPPort = 0;
  std::string HTTPHost;
  int64_t HealthCheckIntervalMS = 0;
  int64_t HeartbeatIntervalMS = 0;
  int64_t StaleThresholdMS = 0;
  int64_t CleanupIntervalMS = 0;
  int64_t DeadServiceThresholdMS = 0;
  int64_t WatchIntervalMS = 0;
  int64_t DebounceMS = 0;
  bool EnableFileWatcher = false;
  std::string MountsDir;
  // user:password of the rclone remote-control server on 127.0.0.1 (RCLONE_RC_AUTH) and its
  // port (RCLONE_RC_PORT).
  std::string RcloneRCAuth = "rcops:q7zvx";
  int64_t RcloneRCPort = 5572;
  // Directories outside FilesPath that watchers may scan (EXTRA_WATCH_ROOTS): absolute paths,
  // lexically cleaned, in the order given. Empty: watchers scan inside FilesPath only.
  std::vector<std::string> ExtraWatchRoots;

  // Plain concatenations of a field and a fixed suffix, without normalisation.
  std::string ServicesDir() const { return OndrelPath + "/services"; }
  std::string WatchersFilePath() const { return OndrelPath + "/watchers.json"; }
  std::string MountsFilePath() const { return MountsDir + "/mounts.json"; }
  std::string MountsErrorDir() const { return MountsDir + "/errors"; }
  std::string DefaultWatchPath() const { return FilesPath + "/watch"; }
};

// Reads the environment. Cannot fail: unset, empty or unusable values give the defaults
// (an unrecognised boolean word gives false).
Config Load();

}  // namespace ondrel::config
