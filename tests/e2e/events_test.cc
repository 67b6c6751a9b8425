// Metadata events in the running binary: each start empties meta:events and republishes every
// property; other clients' writes are copied; a killed subscription and a Redis restart are
// logged and copying resumes without a restart of the process; file-event appends show as xadd.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "support/eventually.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/temp_dir.h"

namespace ondrel::testing {
namespace {

using namespace std::chrono_literals;

class MetaEventsProcessTest : public RedisTest {
 protected:
  // Each start reuses the fixture's port and directories, so the previous process must have ended
  // first. A port that stays closed fails the test but still returns the process.
  std::unique_ptr<Process> Start(bool watcher = false) {
    auto p = StartOndrel({{"REDIS_PORT", std::to_string(redis().port())},
                          {"ONDREL_HTTP_PORT", std::to_string(port_)},
                          {"ONDREL_PATH", state_.path()},
                          {"FILES_PATH", files_.path()},
                          {"ENABLE_FILE_WATCHER", watcher ? "true" : "false"},
                          {"TZ", "UTC"}});
    EXPECT_TRUE(WaitForPort(port_, 5000));
    return p;
  }
  // Reads the log before the reset destroys the process. A failed ASSERT leaves only this helper,
  // with `p` still set, and the calling test goes on.
  void StopGracefully(std::unique_ptr<Process>& p) {
    p->Signal(SIGTERM);
    auto st = p->Wait(30s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(*st, 0) << p->Stderr();
    EXPECT_NE(p->Stderr().find("[MetaPublisher] Stopped"), std::string::npos);
    p.reset();
  }
  std::string Len() { return redis().Cli("XLEN meta:events"); }
  // A plain substring search over the whole stream, so "file:probe" also matches "file:probe/0".
  bool InStream(const std::string& text) {
    return redis().Cli("XRANGE meta:events - +").find(text) != std::string::npos;
  }
  // Sets probe keys until one shows up in the stream.
  bool Copying(const std::string& tag) {
    // Keyspace notifications are not queued: a SET made while nobody is subscribed is lost for
    // good. Each try therefore writes a new key (tag/0, tag/1, ...) and gives it one second to
    // appear.
    int i = 0;
    return Eventually([&] {
      std::string key = "file:" + tag + "/" + std::to_string(i++);
      redis().Cli("SET " + key + " v");
      return Eventually([&] { return InStream(key); }, 1s);
    });
  }

  int port_ = FreePort();
  TempDir state_{"ondrel-state"};
  TempDir files_{"ondrel-files"};
};

TEST_F(MetaEventsProcessTest, StartsRepublishCopyingAndRecovery) {
  redis().Cli("MSET file:a/title A file:a/year 1 file:b/x 1 file:b/y 2 file:b/z 3");
  redis().Cli("SADD file:__index__ a b");
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto p = Start();
    ASSERT_TRUE(Eventually([&] { return Len() == "5"; })) << Len();
    ASSERT_TRUE(p->WaitForLog("[API] Republished 5 metadata events on startup", 30s));
    ASSERT_TRUE(p->WaitForLog("[MetaPublisher] Subscribed to pattern: __keyspace@0__:file:*", 30s));
    EXPECT_FALSE(InStream("file:probe"));  // the previous run's entries are gone
    ASSERT_TRUE(Copying("probe"));
    if (run == 0) {
      StopGracefully(p);
      continue;
    }

    redis().Cli("CLIENT KILL TYPE pubsub");
    ASSERT_TRUE(
        p->WaitForLog("[MetaPublisher] Warning: subscription to __keyspace@0__:file:* lost", 30s));
    ASSERT_TRUE(
        p->WaitForLog("[MetaPublisher] Subscription to __keyspace@0__:file:* is back", 30s));
    EXPECT_TRUE(Copying("after-kill"));

    redis().Stop();
    redis().Start();
    EXPECT_TRUE(Copying("after-restart"));
    StopGracefully(p);
  }
}

TEST_F(MetaEventsProcessTest, FileEventAppendsAreCopiedAsXAdd) {
  std::filesystem::create_directories(files_ / "watch");
  auto p = Start(true);
  ASSERT_TRUE(p->WaitForLog("[MetaPublisher] Subscribed to pattern: __keyspace@0__:file:*", 30s));
  // Written only after the subscription is logged, since an earlier append would notify nobody.
  WriteFile(files_ / "watch/a.mkv", "a");
  EXPECT_EQ(HttpDo(port_, "POST", "/api/watchers/scan-all").status, 200);
  EXPECT_TRUE(Eventually([&] {
    std::string s = redis().Cli("XRANGE meta:events - +");
    // redis-cli prints one element per line when its output is not a terminal, so adjacent fields
    // and values of an entry form this text.
    return s.find("type\nxadd\nkey\nfile:events\n") != std::string::npos;
  })) << redis().Cli("XRANGE meta:events - +");
  StopGracefully(p);
}

}  // namespace
}  // namespace ondrel::testing
