/*
 * Builds the configuration record from environment variables. Load asks one typed reader per
 * field, and those readers share a single lookup that treats an empty variable like an unset one,
 * so the fallback given in Load covers both cases. A number that does not parse silently yields
 * its fallback, and no range is checked here, so a consumer has to reject values such as a zero
 * interval itself.
 */
#include "config/config.h"

#include <cstdlib>
#include <string_view>

#include "base/path.h"
#include "base/text.h"

namespace ondrel::config {
namespace {

// The pointer belongs to the environment; the readers below copy or parse it at once and do not
// keep it.
const char* lookup(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

std::string getString(const char* name, std::string_view def) {
  const char* v = lookup(name);
  return v ? std::string(v) : std::string(def);
}

int64_t getInt(const char* name, int64_t def) {
  const char* v = lookup(name);
  if (!v) return def;
  auto parsed = text::ParseInt(v);
  return parsed ? *parsed : def;
}

// Matching ignores case, so "YES" is true. The fallback covers only an unset or empty variable:
// "on" gives false even when def is true.
bool getBool(const char* name, bool def) {
  const char* v = lookup(name);
  if (!v) return def;
  std::string lower = text::ToLower(v);
  return lower == "true" || lower == "1" || lower == "yes";
}

// A ":"-separated list of absolute directories, each cleaned; empty and relative entries are
// left out (a relative root would depend on the working directory of the moment).
std::vector<std::string> getRoots(const char* name) {
  std::vector<std::string> out;
  const char* v = lookup(name);
  if (!v) return out;
  for (const std::string& part : text::Split(v, ":")) {
    // For "/data::tmp" the empty middle entry and the relative "tmp" are dropped, leaving one
    // root.
    if (part.empty() || part[0] != '/') continue;
    out.push_back(path::Clean(part));
  }
  return out;
}

}  // namespace

Config Load() {
  Config c;
  c.OndrelPath = getString("ONDREL_PATH", "/ondrel");
  c.FilesPath = getString("FILES_PATH", "/files");
  c.ServiceName = getString("SERVICE_NAME", "ondrel");
  c.ServiceVersion = getString("SERVICE_VERSION", "1.0.0");
  c.APIPort = getInt("API_PORT", 8180);
  c.BaseURL = getString("BASE_URL", "");
  c.RedisPort = getInt("REDIS_PORT", 6379);
  c.HTTPPort = getInt("ONDREL_HTTP_PORT", 9000);
  c.HTTPHost = getString("ONDREL_HTTP_HOST", "127.0.0.1");
  c.HealthCheckIntervalMS = getInt("HEALTH_CHECK_INTERVAL_MS", 5000);
  c.HeartbeatIntervalMS = getInt("HEARTBEAT_INTERVAL_MS", 30000);
  c.StaleThresholdMS = getInt("STALE_THRESHOLD_MS", 60000);
  c.CleanupIntervalMS = getInt("CLEANUP_INTERVAL_MS", 600000);
  c.DeadServiceThresholdMS = getInt("DEAD_SERVICE_THRESHOLD_MS", 600000);
  c.WatchIntervalMS = getInt("WATCH_INTERVAL_MS", 1000);
  c.DebounceMS = getInt("DEBOUNCE_MS", 30000);
  c.EnableFileWatcher = getBool("ENABLE_FILE_WATCHER", true);
  c.RcloneRCAuth = getString("RCLONE_RC_AUTH", "rcops:q7zvx");
  c.RcloneRCPort = getInt("RCLONE_RC_PORT", 5572);
  c.ExtraWatchRoots = getRoots("EXTRA_WATCH_ROOTS");
  // Must follow the OndrelPath assignment it derives from; the default gives "/ondrel/mounts".
  c.MountsDir = c.OndrelPath + "/mounts";
  return c;
}

}  // namespace ondrel::config
