/*
 * Checks how environment variables become a configuration: the defaults, the paths derived from
 * them, and the parsing of numbers, booleans and path lists. The fixture clears the listed
 * variables around each test, so that Load sees only what the test itself has set. Tests set a
 * variable first and call Load afterwards, once per value.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace ondrel::config {
namespace {

// A variable that a test sets, or whose default it expects, belongs in this list. Otherwise a
// value from the calling shell or from an earlier test would show through.
const std::vector<const char*> kVars = {"ONDREL_PATH",
                                        "FILES_PATH",
                                        "SERVICE_NAME",
                                        "SERVICE_VERSION",
                                        "API_PORT",
                                        "BASE_URL",
                                        "REDIS_PORT",
                                        "ONDREL_HTTP_PORT",
                                        "ONDREL_HTTP_HOST",
                                        "HEALTH_CHECK_INTERVAL_MS",
                                        "HEARTBEAT_INTERVAL_MS",
                                        "STALE_THRESHOLD_MS",
                                        "CLEANUP_INTERVAL_MS",
                                        "DEAD_SERVICE_THRESHOLD_MS",
                                        "WATCH_INTERVAL_MS",
                                        "DEBOUNCE_MS",
                                        "ENABLE_FILE_WATCHER",
                                        "RCLONE_RC_AUTH",
                                        "RCLONE_RC_PORT",
                                        "EXTRA_WATCH_ROOTS"};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* v : kVars) unsetenv(v);
  }
  // Clearing again afterwards keeps the last values from reaching other tests in the same process.
  void TearDown() override { SetUp(); }
};

TEST_F(ConfigTest, DefaultsAndDerivedPaths) {
  Config c = Load();
  EXPECT_EQ(c.OndrelPath, "/ondrel");
  EXPECT_EQ(c.FilesPath, "/files");
  EXPECT_EQ(c.ServiceName, "ondrel");
  EXPECT_EQ(c.ServiceVersion, "1.0.0");
  EXPECT_EQ(c.APIPort, 8180);
  EXPECT_EQ(c.BaseURL, "");
  EXPECT_EQ(c.RedisPort, 6379);
  EXPECT_EQ(c.HTTPPort, 9000);
  EXPECT_EQ(c.HTTPHost, "127.0.0.1");
  EXPECT_EQ(c.HealthCheckIntervalMS, 5000);
  EXPECT_EQ(c.HeartbeatIntervalMS, 30000);
  EXPECT_EQ(c.StaleThresholdMS, 60000);
  EXPECT_EQ(c.CleanupIntervalMS, 600000);
  EXPECT_EQ(c.DeadServiceThresholdMS, 600000);
  EXPECT_EQ(c.WatchIntervalMS, 1000);
  EXPECT_EQ(c.DebounceMS, 30000);
  EXPECT_TRUE(c.EnableFileWatcher);
  // No variable in the list above sets this one directly; it follows OndrelPath, as the next test
  // shows.
  EXPECT_EQ(c.MountsDir, "/ondrel/mounts");
  EXPECT_EQ(c.RcloneRCAuth, "rcops:q7zvx");
  EXPECT_EQ(c.RcloneRCPort, 5572);
  EXPECT_TRUE(c.ExtraWatchRoots.empty());
  EXPECT_EQ(c.ServicesDir(), "/ondrel/services");
  EXPECT_EQ(c.WatchersFilePath(), "/ondrel/watchers.json");
  EXPECT_EQ(c.MountsFilePath(), "/ondrel/mounts/mounts.json");
  EXPECT_EQ(c.MountsErrorDir(), "/ondrel/mounts/errors");
  EXPECT_EQ(c.DefaultWatchPath(), "/files/watch");
}

// Paths are joined as plain text: "/state/" and "/mounts" give "/state//mounts". The system treats
// the double slash as one, but code that compares these strings must expect it.
TEST_F(ConfigTest, TrailingSlashIsKeptInDerivedPaths) {
  setenv("ONDREL_PATH", "/state/", 1);
  Config c = Load();
  EXPECT_EQ(c.MountsDir, "/state//mounts");
  EXPECT_EQ(c.ServicesDir(), "/state//services");
}

// The whole value must be a decimal number that fits int64_t, with an optional sign; otherwise the
// default of 9000 applies and no error is raised. "007" is 7, and one past INT64_MAX falls back
// instead of being clamped. No port range is enforced here, as -1 comes through.
TEST_F(ConfigTest, IntegerParsing) {
  struct Case {
    const char* value;
    int64_t want;
  } cases[] = {{" 9001", 9000},
               {"9001x", 9000},
               {"0x10", 9000},
               {"-1", -1},
               {"+42", 42},
               {"007", 7},
               {"", 9000},
               {"1.0", 9000},
               {"1_000", 9000},
               {"9223372036854775808", 9000},
               {"9223372036854775807", INT64_MAX}};
  for (auto& c : cases) {
    setenv("ONDREL_HTTP_PORT", c.value, 1);
    EXPECT_EQ(Load().HTTPPort, c.want) << "value " << c.value;
  }
}

// Case doesn't matter, but a word that isn't recognized means false, not the default of true: "on"
// and "nope" both switch the watcher off.
TEST_F(ConfigTest, BooleanWords) {
  struct Case {
    const char* value;
    bool want;
  } cases[] = {{"TRUE", true}, {"Yes", true},    {"1", true},     {"on", false},
               {"0", false},   {"false", false}, {"nope", false}, {"", true}};
  for (auto& c : cases) {
    setenv("ENABLE_FILE_WATCHER", c.value, 1);
    EXPECT_EQ(Load().EnableFileWatcher, c.want) << "value '" << c.value << "'";
  }
}

TEST_F(ConfigTest, EmptyTextsGiveDefaults) {
  setenv("BASE_URL", "", 1);
  setenv("ONDREL_HTTP_HOST", "", 1);
  Config c = Load();
  EXPECT_EQ(c.BaseURL, "");
  EXPECT_EQ(c.HTTPHost, "127.0.0.1");
  // Text settings aren't trimmed, so the blanks on both sides are part of the name.
  setenv("SERVICE_NAME", " x ", 1);
  EXPECT_EQ(Load().ServiceName, " x ");
}

// Both values differ from the defaults checked above, so a variable that was ignored would show.
TEST_F(ConfigTest, RemoteControlSettings) {
  setenv("RCLONE_RC_AUTH", "me:s3cret", 1);
  setenv("RCLONE_RC_PORT", "15572", 1);
  Config c = Load();
  EXPECT_EQ(c.RcloneRCAuth, "me:s3cret");
  EXPECT_EQ(c.RcloneRCPort, 15572);
}

// Entries are separated by colons and cleaned as text: "/mnt//usb/./x" becomes "/mnt/usb/x", and
// ".." can't climb above the root, so "/a/../.." is "/". " /a" is dropped because it starts with a
// blank and not with a slash.
TEST_F(ConfigTest, ExtraWatchRoots) {
  struct Case {
    const char* value;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"/srv/media", {"/srv/media"}},
      {"/srv/media/:/mnt//usb/./x", {"/srv/media", "/mnt/usb/x"}},
      // Empty and relative entries are left out.
      {"::/a::rel:./b:../c", {"/a"}},
      {"/a/../..", {"/"}},
      {" /a", {}},
  };
  for (auto& c : cases) {
    setenv("EXTRA_WATCH_ROOTS", c.value, 1);
    EXPECT_EQ(Load().ExtraWatchRoots, c.want) << "value '" << c.value << "'";
  }
}

}  // namespace
}  // namespace ondrel::config
