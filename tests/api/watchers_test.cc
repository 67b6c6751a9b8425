// The file-watching endpoints through the real router and HTTP server.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "api/fixture.h"
#include "redis/pool.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace ondrel::testing {
namespace {

// Runs the API with the file watcher on. XAdd puts entries straight into the stream, so a test can
// choose the ids that the since parameter is compared with.
class WatchingApiTest : public ApiTest {
 protected:
  void Customize(config::Config& c) override { c.EnableFileWatcher = true; }
  // Redis takes only ids above the stream's last one, so explicit ids must rise from call to call;
  // "*" lets Redis choose. The constant timestamp 7 allows exact bodies. A failed ASSERT here
  // leaves only this helper, and the calling test runs on.
  void XAdd(const std::string& id, const std::string& path) {
    auto r = store_->GetRedisClient()->Call(
        {"XADD", "file:events", id, "type", "add", "path", path, "timestamp", "7"},
        redis::After(std::chrono::seconds(10)));
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
};

TEST_F(WatchingApiTest, PollBySinceAndLimit) {
  // The start of the poller left its reset entry.
  auto first = Do("GET", "/api/events/poll").body;
  // rfind with position 0 matches only at the very start, so the reset entry has to be the first
  // event of the list.
  EXPECT_EQ(first.rfind(R"({"events":[{"type":"reset","path":"","timestamp":)", 0), 0u) << first;
  EXPECT_NE(first.find(R"(,"watcherId":"startup"}],"count":1})"), std::string::npos) << first;
  // Drops the startup entry so that the counts below cover only the entries added here.
  ASSERT_TRUE(store_->ClearStream("file:events").ok());
  XAdd("1000-0", "a");
  XAdd("1000-1", "b<&>");
  XAdd("1001-0", "c");
  struct Case {
    const char* target;
    const char* want;
  } cases[] = {
      {"/api/events/poll?since=1000&limit=x",
       R"({"events":[{"type":"add","path":"c","timestamp":7},)"
       R"({"type":"add","path":"b\u003c\u0026\u003e","timestamp":7}],"count":2})"},
      {"/api/events/poll?since=abc&limit=1",
       R"({"events":[{"type":"add","path":"c","timestamp":7}],"count":1})"},
      {"/api/events/poll?since=1001", R"({"events":[],"count":0})"},
  };
  for (const auto& c : cases) {
    auto r = Do("GET", c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json");
    EXPECT_EQ(r.body, std::string(c.want) + "\n") << c.target;
  }
  // With the three above, the stream now holds 123 entries. A limit of 0 means neither none nor
  // all: the answer stops at 100.
  for (int i = 0; i < 120; i++) XAdd("*", "n" + std::to_string(i));
  auto r = Do("GET", "/api/events/poll?limit=0");
  EXPECT_NE(r.body.find("\"count\":100}"), std::string::npos);
}

TEST_F(WatchingApiTest, RetiredScanEndpoints) {
  auto t = Do("POST", "/api/scan/trigger");
  EXPECT_EQ(t.status, 200);
  EXPECT_EQ(t.body,
            "{\"message\":\"Use POST /api/watchers/scan-all instead. This endpoint is "
            "deprecated.\",\"status\":\"ok\"}\n");
  auto s = Do("GET", "/api/scan/status");
  EXPECT_EQ(s.body,
            "{\"message\":\"Use GET /api/watchers instead. This endpoint is "
            "deprecated.\",\"status\":\"deprecated\"}\n");
  // The trigger path is registered for POST alone, so a GET is refused by method, not as an
  // unknown path.
  EXPECT_EQ(Do("GET", "/api/scan/trigger").status, 405);
}

// The id in a body {"id":"........",...}.
std::string idOf(const std::string& body) {
  // Finds the first id only, so for a list it gives the first watcher. The searched text "id":" is
  // six characters long, hence the offset, and an id has eight. A body without an id gives an
  // empty string.
  auto at = body.find("\"id\":\"");
  return at == std::string::npos ? "" : body.substr(at + 6, 8);
}

TEST_F(WatchingApiTest, WatcherManagement) {
  // Start from no definitions.
  auto list = Do("GET", "/api/watchers").body;
  // The server starts with one watcher of its own. The empty list after this delete shows that
  // there was no other.
  ASSERT_TRUE(Do("DELETE", "/api/watchers/" + idOf(list)).status == 200) << list;
  EXPECT_EQ(Do("GET", "/api/watchers").body, "{\"watchers\":[],\"count\":0}\n");

  testing::WriteFile(files_ / "tv/a.mkv", "a");
  testing::WriteFile(files_ / "tv/b.mkv", "b");
  // The key is in capitals on purpose of the check: field names match without regard to case.
  // Fields left out take their defaults, here an interval of 30000 and enabled false.
  auto created = Do("POST", "/api/watchers", "{\"PATH\":\"" + files_.path() + "/tv\"}");
  EXPECT_EQ(created.status, 201);
  std::string id = idOf(created.body);
  // The id becomes part of the targets below, so the test cannot go on without a whole one.
  ASSERT_EQ(id.size(), 8u) << created.body;
  EXPECT_NE(created.body.find("\"intervalMs\":30000,\"enabled\":false,\"createdAt\":"),
            std::string::npos)
      << created.body;

  // The rows run in order on one watcher, so moving a row changes what later ones see. An interval
  // of 100 is raised to 5000, and a null path counts as not given: the later scan still finds the
  // two files in tv. A single scan or reset works on a disabled watcher, while the all-watcher
  // calls skip it, so reset-all reports 0 files before the PUT that enables it and 2 after.
  struct Case {
    std::string method, target, body;
    int status;
    std::string want;  // exact body, or a part of it when it starts with "~"
  } cases[] = {
      {"POST", "/api/watchers", "", 400,
       R"({"error":"Bad Request","message":"invalid JSON body"})"},
      {"POST", "/api/watchers", "[1]", 400, "~invalid JSON body"},
      {"POST", "/api/watchers", R"({"path":5})", 400, "~invalid JSON body"},
      {"POST", "/api/watchers", R"({"path":""})", 400,
       R"({"error":"Bad Request","message":"path is required"})"},
      {"PUT", "/api/watchers/" + id, R"({"intervalMs":100,"path":null})", 200,
       "~\"intervalMs\":5000,\"enabled\":false,"},
      {"PUT", "/api/watchers/" + id, R"({"path":""})", 400,
       R"({"error":"Bad Request","message":"path cannot be empty"})"},
      {"PUT", "/api/watchers/nope", "{}", 404,
       R"({"error":"Not Found","message":"watcher not found: nope"})"},
      {"PUT", "/api/watchers/" + id, "", 400, "~invalid JSON body"},
      {"GET", "/api/watchers/scan-all", "", 404, "~watcher not found: scan-all"},
      {"GET", "/api/watchers/" + id, "", 200,
       "~\"active\":false,\"lastScan\":0,\"fileCount\":0,\"isScanning\":false}"},
      {"POST", "/api/watchers/" + id + "/scan", "", 200,
       R"({"fileCount":2,"message":"Scan triggered","status":"ok"})"},
      {"POST", "/api/watchers/nope/scan", "", 404, "~watcher not found: nope"},
      {"POST", "/api/watchers/" + id + "/reset", "", 200,
       R"({"fileCount":2,"message":"Reset complete","status":"ok","watcherId":")" + id + "\"}"},
      {"POST", "/api/watchers/nope/reset", "", 404, "~watcher not found: nope"},
      // Nothing enabled: no files; the republish has no publisher and reports 0.
      {"POST", "/api/watchers/scan-all", "", 200,
       R"({"message":"All watchers scanned","status":"ok","totalFiles":0})"},
      {"POST", "/api/watchers/reset-all", "", 200,
       R"({"message":"All watchers reset","republishedEvents":0,"status":"ok","totalFiles":0})"},
      {"PUT", "/api/watchers/" + id, R"({"enabled":true})", 200, "~\"enabled\":true,"},
      {"POST", "/api/watchers/reset-all", "", 200,
       R"({"message":"All watchers reset","republishedEvents":0,"status":"ok","totalFiles":2})"},
      {"PATCH", "/api/watchers/" + id, "", 405, ""},
      {"DELETE", "/api/watchers/" + id, "", 200, R"({"message":"Watcher deleted","status":"ok"})"},
      {"DELETE", "/api/watchers/" + id, "", 404, "~watcher not found: " + id},
  };
  for (const auto& c : cases) {
    auto r = Do(c.method, c.target, c.body);
    std::string what = c.method + " " + c.target + " " + c.body;
    EXPECT_EQ(r.status, c.status) << what << " -> " << r.body;
    // A leading "~" is cut off before the search. A 405 has no body at all, not even the closing
    // line feed, so only its status is compared.
    if (!c.want.empty() && c.want[0] == '~') {
      EXPECT_NE(r.body.find(c.want.substr(1)), std::string::npos) << what << " -> " << r.body;
    } else if (c.status != 405) {
      EXPECT_EQ(r.body, c.want + "\n") << what;
    }
  }
  // The reset left one "reset" entry naming the watcher, then its files (appended by the
  // dispatcher after the answer).
  std::string events;
  // Newest first puts the reset entry last, which is why its watcherId must directly precede the
  // end of the list. The count of 3 is that entry plus a.mkv and b.mkv, so older entries must be
  // gone.
  EXPECT_TRUE(Eventually([&] {
    events = Do("GET", "/api/events/poll").body;
    return events.find(R"("watcherId":")" + id + "\"}],\"count\":3}") != std::string::npos;
  })) << events;
}

// Watchers may name any path, but only those inside the files directory or an extra watch
// root are scanned.
class ScanRootsApiTest : public WatchingApiTest {
 protected:
  // Replaces the base override, so the watcher has to be switched on again here. It reads extra_,
  // a member of this class, and so may run only once the object is fully constructed.
  void Customize(config::Config& c) override {
    c.EnableFileWatcher = true;
    c.ExtraWatchRoots = {extra_.path()};
  }
  // Creation must succeed for any path, inside the roots or not, and echo it exactly as sent. The
  // path is pasted into the JSON unescaped, so it may hold no quotes or backslashes.
  std::string Create(const std::string& path) {
    auto r = Do("POST", "/api/watchers", R"({"path":")" + path + R"(","enabled":true})");
    EXPECT_EQ(r.status, 201) << path << " -> " << r.body;
    EXPECT_NE(r.body.find(R"("path":")" + path + "\""), std::string::npos) << r.body;
    return idOf(r.body);
  }
  // Never named in the configuration, so nothing below it may be scanned; extra_ is the directory
  // that Customize allows.
  TempDir outside_{"ondrel-outside"};
  TempDir extra_{"ondrel-extra"};
};

TEST_F(ScanRootsApiTest, WatchersOutsideTheRootsAreStoredButNeverScanned) {
  // One file in each area, so an event or a count tells which directory was walked.
  WriteFile(outside_ / "host-secret.txt", "s");
  WriteFile(extra_ / "media/e.mkv", "e");
  WriteFile(files_ / "tv/t.mkv", "t");
  const std::string outsideName = std::filesystem::path(outside_.path()).filename().string();
  const std::string rel = std::filesystem::relative(outside_.path()).string();
  // Different spellings of places outside the roots: direct, through "..", relative, a parent of
  // the files directory and the root of the file system. The extra root with "2" appended starts
  // with the same characters as an allowed root, so a comparison of bare string prefixes would let
  // it in.
  const std::vector<std::string> refused = {
      outside_.path(),
      files_.path() + "/../" + outsideName,
      files_.path() + "/sub/../../" + outsideName,
      files_.path() + "/..",
      extra_.path() + "2",
      rel,  // relative paths count from the working directory, where the scan would walk them
      "/",
  };
  std::vector<std::string> ids;
  for (const auto& p : refused) ids.push_back(Create(p));
  std::string inExtra = Create(extra_.path() + "/media");
  // Contains ".." but resolves to tv inside the files directory, so it must be accepted: the
  // resolved place decides, not the spelling.
  std::string inFiles = Create(files_.path() + "/tv/../tv");

  // Reconciled: the watchers inside are scanned, the others are not active.
  ASSERT_TRUE(Eventually([&] {
    // Waiting for both files shows that watchers have been started by now, which gives the
    // inactive state checked next its meaning. The limit is raised above the 100 entries seen
    // without one.
    auto e = Do("GET", "/api/events/poll?limit=1000").body;
    return e.find("e.mkv") != std::string::npos && e.find("tv/t.mkv") != std::string::npos;
  }));
  // The definition stays enabled as the caller asked; only the running state shows that no scan
  // took place.
  for (size_t i = 0; i < refused.size(); i++) {
    SCOPED_TRACE(refused[i]);
    auto g = Do("GET", "/api/watchers/" + ids[i]);
    EXPECT_EQ(g.status, 200);
    EXPECT_NE(g.body.find(R"("enabled":true,)"), std::string::npos) << g.body;
    EXPECT_NE(g.body.find(R"("active":false,"lastScan":0,"fileCount":0,"isScanning":false})"),
              std::string::npos)
        << g.body;
    // The refusal quotes the path as it was given, with its ".." parts, not in resolved form.
    const std::string why = R"({"error":"Bad Request","message":"watcher path is outside the )"
                            R"(files directory and the extra watch roots: )" +
                            refused[i] + "\"}\n";
    // Asking for one such watcher by id is an error, whereas the all-watcher calls further down
    // pass over it and succeed.
    for (const char* what : {"/scan", "/reset"}) {
      auto r = Do("POST", "/api/watchers/" + ids[i] + what);
      EXPECT_EQ(r.status, 400) << what;
      EXPECT_EQ(r.body, why) << what;
    }
  }
  // Each of the two directories holds a single file, hence the count of 1; together they make the
  // 2 of the all-watcher calls.
  for (const auto& id : {inExtra, inFiles}) {
    EXPECT_NE(Do("GET", "/api/watchers/" + id).body.find(R"("active":true,)"), std::string::npos);
    EXPECT_EQ(Do("POST", "/api/watchers/" + id + "/scan").body,
              R"({"fileCount":1,"message":"Scan triggered","status":"ok"})"
              "\n");
  }
  // The all-watcher operations skip them: the default watcher has no files.
  EXPECT_EQ(Do("POST", "/api/watchers/scan-all").body,
            R"({"message":"All watchers scanned","status":"ok","totalFiles":2})"
            "\n");
  EXPECT_EQ(Do("POST", "/api/watchers/reset-all").body,
            R"({"message":"All watchers reset","republishedEvents":0,"status":"ok","totalFiles":2})"
            "\n");
  // The rescans' events are appended by the dispatcher after the answer.
  std::string events;
  // The checks for absent names come after this wait, since an event list that is still empty
  // would pass them without showing anything.
  EXPECT_TRUE(Eventually([&] {
    events = Do("GET", "/api/events/poll?limit=1000").body;
    return events.find("e.mkv") != std::string::npos &&
           events.find(R"("path":"tv/t.mkv")") != std::string::npos;
  })) << events;
  EXPECT_EQ(events.find("host-secret"), std::string::npos) << events;
  EXPECT_EQ(events.find(outsideName), std::string::npos) << events;

  // Moved inside, a watcher is scanned like any other.
  auto moved = Do("PUT", "/api/watchers/" + ids[0], R"({"path":")" + extra_.path() + R"("})");
  EXPECT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(Do("POST", "/api/watchers/" + ids[0] + "/scan").body,
            R"({"fileCount":1,"message":"Scan triggered","status":"ok"})"
            "\n");
}

// Keeps the watcher enabled but gives it no storage, so the poll route exists with no stream to
// read from.
class WatchingWithoutRedisTest : public WatchingApiTest {
  bool ConnectStorage() override { return false; }
};

TEST_F(WatchingWithoutRedisTest, PollAnswersAnEmptyList) {
  // No storage counts as no events: the caller gets 200 and the usual shape, not an error.
  auto r = Do("GET", "/api/events/poll?since=5");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"events\":[],\"count\":0}\n");
}

// Uses the plain fixture, whose configuration does not switch the watcher on. The routes are then
// not registered at all, so they answer 404, and MountScan reports false.
TEST_F(ApiTest, WithoutTheFileWatcherItsRoutesDoNotExist) {
  for (const char* p : {"/api/events/poll", "/api/scan/status", "/api/watchers"}) {
    EXPECT_EQ(Do("GET", p).status, 404) << p;
  }
  EXPECT_FALSE(server_->MountScan());
}

}  // namespace
}  // namespace ondrel::testing
