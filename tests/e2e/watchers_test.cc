// File watching in the running binary: the stream after a start, watchers kept across
// restarts, a Redis restart under the service, kill -9 during a storm of watcher changes,
// a corrupt watchers.json, the switch that leaves the subsystem out, the roots that scans are
// held to, and the temporaries of interrupted saves.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/temp_dir.h"

namespace ondrel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Moves on by one character after a match, so overlapping matches count: "aa" is found twice in
// "aaa".
size_t count(const std::string& s, const std::string& needle) {
  size_t n = 0;
  for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1)) n++;
  return n;
}

class WatchersProcessTest : public RedisTest {
 protected:
  std::map<std::string, std::string> env() {
    return {{"REDIS_PORT", std::to_string(redis().port())},
            {"ONDREL_HTTP_PORT", std::to_string(port_)},
            {"ONDREL_PATH", state_.path()},
            {"FILES_PATH", files_.path()},
            {"TZ", "UTC"}};
  }
  std::unique_ptr<Process> Start(std::map<std::string, std::string> extra = {}) {
    auto e = env();
    for (auto& [k, v] : extra) e[k] = v;
    auto p = StartOndrel(e);
    // EXPECT, since ASSERT cannot be used in a function that returns a value. Once the port
    // answers, callers read start-up log lines without waiting.
    EXPECT_TRUE(WaitForPort(port_, 5000));
    return p;
  }
  // Takes the caller's pointer by reference and clears it on success. A failed ASSERT leaves only
  // this helper, with p still set, and the test goes on.
  void StopGracefully(std::unique_ptr<Process>& p) {
    p->Signal(SIGTERM);
    auto st = p->Wait(30s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(*st, 0) << p->Stderr();
    p.reset();
  }
  std::string Poll() { return HttpDo(port_, "GET", "/api/events/poll?limit=1000").body; }
  // Reads the stream from Redis itself, past the service, with the oldest entry first.
  std::string Stream() { return redis().Cli("XRANGE file:events - +"); }

  int port_ = FreePort();
  TempDir state_{"ondrel-state"};
  TempDir files_{"ondrel-files"};
};

TEST_F(WatchersProcessTest, StreamAfterStartWatchersAcrossRestartsAndARedisRestart) {
  for (const char* f : {"watch/a.mkv", "watch/b.mkv", "watch/s/c.mkv"}) WriteFile(files_ / f, f);
  WriteFile(files_ / "tv/x.mkv", "x");
  auto p = Start();
  // Four is the startup reset plus the three files under watch; tv/x.mkv is not watched yet. The
  // closing brace keeps 40 from matching.
  ASSERT_TRUE(Eventually([&] { return Poll().find("\"count\":4}") != std::string::npos; }))
      << Poll();
  // Oldest first: the startup reset, then the adds in walk order.
  std::string s = Stream();
  size_t reset = s.find("startup"), a = s.find("watch/a.mkv"), c = s.find("watch/s/c.mkv");
  ASSERT_NE(reset, std::string::npos) << s;
  EXPECT_LT(reset, a);
  EXPECT_LT(a, c);
  EXPECT_NE(s.find("bagacbabae"), std::string::npos);

  auto created = HttpDo(port_, "POST", "/api/watchers",
                        "{\"path\":\"" + files_.path() + "/tv\",\"enabled\":true}");
  ASSERT_EQ(created.status, 201) << created.body;
  ASSERT_TRUE(Eventually([&] { return Stream().find("tv/x.mkv") != std::string::npos; }));

  // Restart: both definitions are back, and the stream holds the new run only.
  StopGracefully(p);
  p = Start();
  // One definition was there from the first start, the other is the tv watcher created above.
  EXPECT_NE(p->Stderr().find("[Watchers] Loaded 2 watchers from file"), std::string::npos);
  EXPECT_NE(HttpDo(port_, "GET", "/api/watchers").body.find("\"count\":2}"), std::string::npos);
  // One reset plus four files, now that tv is watched as well.
  ASSERT_TRUE(Eventually([&] { return Poll().find("\"count\":5}") != std::string::npos; }))
      << Poll();
  // A stream carried over from the first run would hold two resets.
  EXPECT_EQ(count(Stream(), "startup"), 1u);

  // Redis restarted under the running service: the next scans write again.
  redis().Stop();
  redis().Start();
  WriteFile(files_ / "tv/y.mkv", "y");
  std::string id = created.body.substr(created.body.find("\"id\":\"") + 6, 8);
  ASSERT_TRUE(Eventually([&] {
    // The scan is asked for again on each try, because one that runs before the service has its
    // Redis connection back may write nothing.
    HttpDo(port_, "POST", "/api/watchers/" + id + "/scan");
    return Stream().find("tv/y.mkv") != std::string::npos;
  })) << p->Stderr();
  StopGracefully(p);
}

TEST_F(WatchersProcessTest, KillDuringAStormOfChangesNeverLeavesABadFile) {
  for (int round = 0; round < 3; round++) {
    auto p = Start();
    std::atomic<bool> stop{false};
    std::atomic<int> created{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; t++) {
      clients.emplace_back([&, t] {
        HttpClient c(port_, 5s);
        for (int i = 0; !stop.load(); i++) {
          auto r = c.Do("POST", "/api/watchers",
                        "{\"path\":\"/storm/" + std::to_string(t) + "/" + std::to_string(i) +
                            "\",\"intervalMs\":60000}");
          if (r.status != 201) return;  // the service is gone
          created++;
          std::string id = r.body.substr(r.body.find("\"id\":\"") + 6, 8);
          if (i % 2 == 0) {
            c.Do("PUT", "/api/watchers/" + id, "{\"path\":\"/storm/moved&" + id + "\"}");
          } else {
            c.Do("DELETE", "/api/watchers/" + id);
          }
        }
      });
    }
    // Kill at a different moment of the storm each round, once it is under way.
    bool underWay = Eventually([&] { return created.load() >= 5; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + 170 * round));
    p->Signal(SIGKILL);
    (void)p->Wait(30s);
    stop = true;
    for (auto& c : clients) c.join();
    p.reset();
    ASSERT_TRUE(underWay);

    std::string file = ReadFile(state_ / "watchers.json");
    ASSERT_FALSE(file.empty());
    ASSERT_EQ(file.back(), '}');
    EXPECT_NE(file.find("/storm/"), std::string::npos) << "no change landed before the kill";
    // The service reads it back.
    p = Start();
    EXPECT_NE(p->Stderr().find("[Watchers] Loaded "), std::string::npos) << p->Stderr();
    EXPECT_EQ(p->Stderr().find("failed to initialize watchers manager"), std::string::npos) << file;
    EXPECT_EQ(HttpDo(port_, "GET", "/api/watchers").status, 200);
    StopGracefully(p);
  }
}

TEST_F(WatchersProcessTest, CorruptWatchersFileLeavesTheWatchersOut) {
  // Valid JSON up to the point where it breaks off inside the open array.
  WriteFile(state_ / "watchers.json", "{\"version\": 1, \"watchers\": [");
  auto p = Start();
  EXPECT_NE(p->Stderr().find(
                "[API] Warning: failed to initialize watchers manager: failed to parse watchers "
                "file: "),
            std::string::npos)
      << p->Stderr();
  EXPECT_EQ(HttpDo(port_, "GET", "/api/watchers").status, 404);
  // The failure stays with the watcher definitions: the event route still answers.
  EXPECT_EQ(HttpDo(port_, "GET", "/api/events/poll").status, 200);
  EXPECT_EQ(p->Stderr().find("[WatcherPoller]"), std::string::npos);
  StopGracefully(p);
  // The unreadable file must survive the run byte for byte; saving an empty list over it would
  // lose the definitions.
  EXPECT_EQ(ReadFile(state_ / "watchers.json"), "{\"version\": 1, \"watchers\": [");
}

TEST_F(WatchersProcessTest, SwitchedOffThereAreNoRoutesAndNoPoller) {
  // Gives an active watcher something to report, so the missing stream at the end means that
  // nothing scanned.
  WriteFile(files_ / "watch/a.mkv", "a");
  auto p = Start({{"ENABLE_FILE_WATCHER", "off"}});
  for (const char* path : {"/api/events/poll", "/api/scan/status", "/api/watchers"}) {
    auto r = HttpDo(port_, "GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n");
  }
  std::string log = p->Stderr();
  for (const char* absent : {"[WatcherPoller]", "[Watchers]", "[Dispatcher]",
                             "File watcher routes registered", "Watchers management routes"}) {
    EXPECT_EQ(log.find(absent), std::string::npos) << absent;
  }
  StopGracefully(p);
  // Looked at after the exit, so a file written during shut-down would be noticed too.
  EXPECT_FALSE(fs::exists(state_ / "watchers.json"));
  EXPECT_EQ(redis().Cli("EXISTS file:events"), "0");
}

// Definitions may name any directory of the host, but only those inside the files directory
// or an extra watch root are scanned: the others publish nothing, show as not active, refuse
// triggered scans and resets, and are named once in the log.
TEST_F(WatchersProcessTest, OnlyWatchersInsideTheRootsAreScanned) {
  TempDir outside("ondrel-outside"), extra("ondrel-extra");
  WriteFile(outside / "etc/host-secret", "secret");
  WriteFile(extra / "e.mkv", "e");
  WriteFile(files_ / "watch/w.mkv", "w");
  const std::string outsideName = fs::path(outside.path()).filename().string();
  struct Def {
    std::string id, path;
    bool scanned;
  };
  const std::vector<Def> defs = {
      {"00000001", outside / "etc", false},
      {"00000002", files_.path() + "/../" + outsideName + "/etc", false},
      {"00000003", files_.path() + "/sub/../../" + outsideName, false},
      {"00000004", "../..", false},
      {"00000005", "sub/../../x", false},
      {"fffffffe", extra.path(), true},
      {"ffffffff", files_.path() + "/watch", true},
  };
  std::string file = R"({"version": 1, "watchers": [)";
  for (const auto& d : defs) {
    if (d.id != defs[0].id) file += ",";
    file += R"({"id": ")" + d.id + R"(", "path": ")" + d.path +
            R"(", "intervalMs": 5000, "enabled": true, "createdAt": 1})";
  }
  WriteFile(state_ / "watchers.json", file + "]}");
  auto p = Start({{"EXTRA_WATCH_ROOTS", "/nonexistent:" + extra.path() + "/"}});
  ASSERT_TRUE(Eventually([&] {
    std::string e = Poll();
    return e.find("e.mkv") != std::string::npos && e.find("watch/w.mkv") != std::string::npos;
  })) << p->Stderr();
  // Every task started in the same pass; the first scans of any others would be done by now.
  std::this_thread::sleep_for(1s);
  for (const auto& d : defs) {
    SCOPED_TRACE(d.path);
    auto g = HttpDo(port_, "GET", "/api/watchers/" + d.id);
    EXPECT_NE(g.body.find(R"("path":")" + d.path + R"(",)"), std::string::npos) << g.body;
    EXPECT_NE(g.body.find(d.scanned ? R"("active":true,)" : R"("active":false,)"),
              std::string::npos)
        << g.body;
    for (const char* what : {"/scan", "/reset"}) {
      auto r = HttpDo(port_, "POST", "/api/watchers/" + d.id + what);
      EXPECT_EQ(r.status, d.scanned ? 200 : 400) << what << " " << r.body;
      if (!d.scanned) {
        EXPECT_EQ(r.body, R"({"error":"Bad Request","message":"watcher path is outside the )"
                          R"(files directory and the extra watch roots: )" +
                              d.path + "\"}\n");
      }
    }
  }
  EXPECT_EQ(HttpDo(port_, "POST", "/api/watchers/scan-all").status, 200);
  EXPECT_EQ(HttpDo(port_, "POST", "/api/watchers/reset-all").status, 200);
  // A change of the store reconciles again.
  EXPECT_EQ(HttpDo(port_, "PUT", "/api/watchers/ffffffff", R"({"intervalMs":6000})").status, 200);
  // The rescans' events are appended by the dispatcher after reset-all answered.
  std::string stream;
  EXPECT_TRUE(Eventually([&] { return (stream = Stream()).find("e.mkv") != std::string::npos; }))
      << stream;
  std::this_thread::sleep_for(200ms);
  const std::string poll = Poll();
  stream = Stream();
  for (const std::string& needle : {std::string("host-secret"), outsideName}) {
    EXPECT_EQ(poll.find(needle), std::string::npos) << poll;
    EXPECT_EQ(stream.find(needle), std::string::npos) << stream;
  }
  const std::string log = p->Stderr();
  for (const auto& d : defs) {
    const std::string warning = "[WatcherPoller] Warning: watcher " + d.id + " is not scanned";
    EXPECT_EQ(count(log, warning), d.scanned ? 0u : 1u) << d.id << "\n" << log;
  }
  StopGracefully(p);
  // Still stored as written (the change above saved the file again).
  const std::string saved = ReadFile(state_ / "watchers.json");
  for (const auto& d : defs)
    EXPECT_NE(saved.find(R"("path": ")" + d.path + "\""), std::string::npos);
}

// A kill during a save leaves the temporary file of the atomic replace beside each state file;
// the next start removes those names and loads the files as before.
TEST_F(WatchersProcessTest, StaleTemporariesOfTheStateFilesAreRemovedAtStart) {
  WriteFile(state_ / "watchers.json",
            R"({"version": 1, "watchers": [{"id": "0000000a", "path": "/x", "enabled": false}]})");
  WriteFile(state_ / "watchers.json.tmp", R"({"version": 1, "wat)");
  WriteFile(state_ / "mounts/mounts.json", R"({"version": 1, "mounts": []})");
  WriteFile(state_ / "mounts/mounts.json.tmp", R"({"version": 1, "mou)");
  WriteFile(state_ / "notes.tmp", "kept");
  auto p = Start();
  EXPECT_FALSE(fs::exists(state_ / "watchers.json.tmp"));
  EXPECT_FALSE(fs::exists(state_ / "mounts/mounts.json.tmp"));
  EXPECT_TRUE(fs::exists(state_ / "notes.tmp"));
  EXPECT_NE(p->Stderr().find("[Watchers] Loaded 1 watchers from file"), std::string::npos)
      << p->Stderr();
  EXPECT_NE(HttpDo(port_, "GET", "/api/watchers").body.find(R"("id":"0000000a","path":"/x")"),
            std::string::npos);
  EXPECT_EQ(HttpDo(port_, "GET", "/api/mounts").status, 200);
  StopGracefully(p);
}

}  // namespace
}  // namespace ondrel::testing
