// The mount endpoints over real sockets, with real tmpfs mounts, a stand-in for the outside mount
// agent and a real rclone remote-control server.

#include "api/mounts.h"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "api/fixture.h"
#include "http/router.h"
#include "http/test_server.h"
#include "json/read.h"
#include "mounts/manager.h"
#include "mounts/poller.h"
#include "mounts/test_agent.h"

namespace ondrel::testing {
namespace {

using namespace std::chrono_literals;

// Drives the mount endpoints through HTTP and compares status codes and, in many places, exact
// JSON bodies. The fixture picks the rclone port before the server starts, Create adds a mount and
// hands back the id and path later requests need, and Do sends each request. Creating a mount
// attaches nothing: a test either puts a tmpfs on the path itself or lets a TestAgent act on the
// mounts file, and the handlers' answers depend on what is attached at that moment. Tests needing
// real mounts skip where mounting is not allowed. Derived fixtures switch on the file watcher or
// start an rclone server first.
class MountsApiTest : public ApiTest {
 protected:
  // Runs during the base SetUp, so a fixture that wants a live rclone server has to fill rc_
  // before calling it. Otherwise the port is merely a free one.
  void Customize(config::Config& c) override {
    c.RcloneRCPort = rc_ && rc_->ok() ? rc_->port() : FreePort();
  }
  // Some tests end with their tmpfs still attached, and a failed assertion can leave one too, so
  // whatever is mounted below files_ is detached here. files_ must still be usable after the base
  // TearDown.
  void TearDown() override {
    ApiTest::TearDown();
    DetachAllUnder(files_.path());
  }
  // The result is dereferenced unchecked, so the body has to be valid JSON.
  boost::json::value Parse(const HttpResponse& r) { return *json::ParseWhole(r.body); }
  // Creates an rclone mount and returns its id and path.
  std::pair<std::string, std::string> Create(const std::string& name,
                                             const std::string& extra = "") {
    // extra is spliced in just before the closing brace, so it must be empty or begin with a
    // comma, as in ,"pollingIntervalMs":8000.
    auto r =
        Do("POST", "/api/mounts",
           R"({"name":")" + name + R"(","type":"rclone","rcloneRemote":"alpha")" + extra + "}");
    // ASSERT_ macros return void and cannot be used in a function with a result. After a refusal
    // the code runs on, and at("mount") throws because the error body has no such member.
    EXPECT_EQ(r.status, 201) << r.body;
    auto m = Parse(r).at("mount").as_object();
    return {json::ToString(m.at("id").as_string()), json::ToString(m.at("mountPath").as_string())};
  }

  std::unique_ptr<RcServer> rc_;
};

TEST_F(MountsApiTest, ListCreateAndRefusals) {
  auto r = Do("GET", "/api/mounts");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"mounts\":[]}\n");
  EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json");

  // The last row shows the order of the checks: null counts as a body with no fields, and the
  // missing name is reported before the missing type. One field of the wrong type, such as
  // "enabled":"yes", makes the whole body invalid.
  const std::vector<std::tuple<std::string, int, std::string>> refusals = {
      {"", 400, R"({"error":"Bad Request","message":"invalid JSON body"})"},
      {"{", 400, R"({"error":"Bad Request","message":"invalid JSON body"})"},
      {"[1]", 400, R"({"error":"Bad Request","message":"invalid JSON body"})"},
      {R"({"name":"x","type":"nfs","enabled":"yes"})", 400,
       R"({"error":"Bad Request","message":"invalid JSON body"})"},
      {R"({"name":"x","type":"ftp"})", 400,
       R"({"error":"Bad Request","message":"valid mount type (nfs, smb, rclone) is required"})"},
      {R"({"type":"nfs"})", 400, R"({"error":"Bad Request","message":"mount name is required"})"},
      {"null", 400, R"({"error":"Bad Request","message":"mount name is required"})"},
  };
  for (const auto& [body, status, want] : refusals) {
    r = Do("POST", "/api/mounts", body);
    EXPECT_EQ(r.status, status) << body;
    EXPECT_EQ(r.body, want + "\n") << body;
  }

  // Text after the first JSON value is tolerated on create, unlike the unfinished "{" above.
  // smbShare does not belong to an nfs mount and must be gone from the answer.
  r = Do(
      "POST", "/api/mounts",
      R"({"name":"NAS <1>","type":"nfs","nfsServer":"nas","nfsPath":"/x","smbShare":"no"} junk)");
  ASSERT_EQ(r.status, 201) << r.body;
  auto m = Parse(r).at("mount").as_object();
  std::string id = json::ToString(m.at("id").as_string());
  // Matching a substring leaves out the generated id and the time of lastChecked but still pins
  // member order and defaults. The name "NAS <1>" becomes the directory nas-1: lower case, with
  // the run of space and bracket turned into one dash and none left at the end.
  EXPECT_NE(r.body.find(R"("name":"NAS \u003c1\u003e","type":"nfs","enabled":true,)"
                        R"("desiredMounted":true,"mountPath":")" +
                        (files_ / "nas-1") +
                        R"(","nfsServer":"nas","nfsPath":"/x","pollingEnabled":false,)"
                        R"("pollingIntervalMs":30000,"mounted":false,"lastChecked":)"),
            std::string::npos)
      << r.body;
  EXPECT_EQ(r.body.find("smbShare"), std::string::npos);
  // Name and type both differ from the first mount, but this name also reduces to nas-1, so the
  // two would share a path.
  r = Do("POST", "/api/mounts", R"({"name":"nas 1","type":"rclone","rcloneRemote":"a"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("already configured"), std::string::npos);

  r = Do("GET", "/api/mounts");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Parse(r).at("mounts").as_array().size(), 1u);
  r = Do("GET", "/api/mounts/" + id);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Parse(r).at("mount").at("id").as_string(), id);
}

TEST_F(MountsApiTest, UpdateMountAndUnmount) {
  auto [id, path] = Create("one", R"(,"pollingIntervalMs":8000)");
  // An interval of 1000 is not an error: the answer is 200 and the earlier 8000 stays.
  auto r = Do("PATCH", "/api/mounts/" + id, R"({"pollingIntervalMs": 1000})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Parse(r).at("mount").at("pollingIntervalMs").as_int64(), 8000);
  // PUT takes a partial body just as PATCH does, and a fractional interval loses its fraction:
  // 9000.5 is stored as 9000.
  r = Do("PUT", "/api/mounts/" + id, R"({"pollingIntervalMs": 9000.5, "pollingEnabled": false})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Parse(r).at("mount").at("pollingIntervalMs").as_int64(), 9000);
  EXPECT_FALSE(Parse(r).at("mount").at("pollingEnabled").as_bool());
  for (const std::string bad : {"[1]", "5", "", "\"x\""}) {
    r = Do("PATCH", "/api/mounts/" + id, bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "{\"error\":\"Bad Request\",\"message\":\"invalid JSON body\"}\n");
  }

  // No agent runs in this test. Both requests only record the wish, which is why desiredMounted is
  // what gets checked.
  r = Do("POST", "/api/mounts/" + id + "/unmount");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"ok\",\"message\":\"Unmount requested\"}\n");
  EXPECT_FALSE(Parse(Do("GET", "/api/mounts/" + id)).at("mount").at("desiredMounted").as_bool());
  r = Do("POST", "/api/mounts/" + id + "/mount");
  EXPECT_EQ(r.body, "{\"status\":\"ok\",\"message\":\"Mount requested\"}\n");
  EXPECT_TRUE(Parse(Do("GET", "/api/mounts/" + id)).at("mount").at("desiredMounted").as_bool());

  r = Do("DELETE", "/api/mounts/" + id);  // not attached: no wait
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(Do("GET", "/api/mounts").body, "{\"mounts\":[]}\n");
}

TEST_F(MountsApiTest, UnknownIdAnswers404Everywhere) {
  const std::string nf = "{\"error\":\"Not Found\",\"message\":\"mount not found\"}\n";
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", ""},
      {"DELETE", ""},
      {"POST", "/mount"},
      {"POST", "/unmount"},
      {"POST", "/safe-unmount"},
      {"POST", "/scan"},
      {"PATCH", ""},
      {"PUT", ""},
  };
  for (const auto& [method, suffix] : routes) {
    // PATCH and PUT need a parsable body to get as far as the id lookup. The body is judged first,
    // so garbage sent to the same unknown id gives 400, not 404.
    auto r =
        Do(method, "/api/mounts/nope" + suffix, method == "PATCH" || method == "PUT" ? "{}" : "");
    EXPECT_EQ(r.status, 404) << method << suffix;
    EXPECT_EQ(r.body, nf) << method << suffix;
  }
  EXPECT_EQ(Do("PATCH", "/api/mounts/nope", "garbage").status, 400);
}

// The whole text must be an integer, apart from surrounding spaces; "12x", "1.5" and "1e3" fall
// back to the default of 60000. Negative numbers pass through, and "null" gives 0 rather than the
// default.
TEST(ParseIntOrDefault, Table) {
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"", 60000},    {"0", 0},       {"-5", -5},     {" 250 ", 250}, {"1.5", 60000},
      {"1e3", 60000}, {"abc", 60000}, {"12x", 60000}, {"null", 0},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(api::parseIntOrDefault(in, 60000), want) << in;
}

TEST_F(MountsApiTest, SafeUnmount) {
  SKIP_UNLESS_MOUNT_ALLOWED();
  auto [id, path] = Create("safe");
  ASSERT_TRUE(AttachTmpfs(path));
  auto t0 = std::chrono::steady_clock::now();
  // With no agent running the tmpfs stays attached, so a zero timeout must answer at once with a
  // warning. The wish to unmount is recorded all the same.
  auto r = Do("POST", "/api/mounts/" + id + "/safe-unmount?timeout=0");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"status\":\"warning\",\"message\":\"Unmount requested but mount may still be "
            "attached\"}\n");
  EXPECT_FALSE(Parse(Do("GET", "/api/mounts/" + id)).at("mount").at("desiredMounted").as_bool());

  // While one request waits for the agent, others are answered.
  auto waiting = std::async(std::launch::async, [&, id = id] {
    return Do("POST", "/api/mounts/" + id + "/safe-unmount?timeout=6000");
  });
  // Gives the other request time to reach its wait, well inside its 6000 ms.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Do("GET", "/api/mounts").status, 200);
  EXPECT_EQ(Do("GET", "/health").status, 200);
  // Still pending after both GETs were answered, which proves they were not queued behind it.
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(Parse(waiting.get()).at("status").as_string(), "warning");

  TestAgent agent(cfg_.MountsFilePath(), cfg_.MountsErrorDir());
  agent.Start();
  r = Do("POST", "/api/mounts/" + id + "/safe-unmount");
  agent.Stop();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"ok\",\"message\":\"Safe unmount completed\"}\n");
  EXPECT_FALSE(Attached(path));
}

TEST_F(MountsApiTest, ScanWithoutTheFileWatcher) {
  SKIP_UNLESS_MOUNT_ALLOWED();
  auto [id, path] = Create("scan");
  // Nothing is attached and there is no watcher either; the missing mount is reported first. Only
  // once the tmpfs is there does the 503 appear.
  auto r = Do("POST", "/api/mounts/" + id + "/scan");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"status":"error","message":"mount is not currently mounted","mountId":")" +
                        id + R"(","mountPath":")" + path + "\"}\n");
  ASSERT_TRUE(AttachTmpfs(path));
  r = Do("POST", "/api/mounts/" + id + "/scan");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"status":"error","message":"file watcher not available","mountId":")" + id +
                        R"(","mountPath":")" + path + "\"}\n");
  auto listed = Parse(Do("GET", "/api/mounts")).at("mounts").at(0).as_object();
  EXPECT_TRUE(listed.at("mounted").as_bool());
}

TEST_F(MountsApiTest, ScanRunsTheScanFunction) {
  SKIP_UNLESS_MOUNT_ALLOWED();
  // Polling is off so that a lastPolledScan found at the end could only come from the scan
  // endpoint.
  auto [id, path] = Create("scanned", R"(,"pollingEnabled":false)");
  ASSERT_TRUE(AttachTmpfs(path));
  // A second manager over the same configuration, which finds the mount the server has just
  // stored.
  auto mgr = mounts::Manager::NewManager(cfg_);
  ASSERT_TRUE(mgr.ok());
  std::atomic<int> calls{0};
  std::string seen;
  // Three calls walk through the outcomes: 42 files, 0 files, then a failure.
  api::MountsHandlers handlers(**mgr, [&](const std::string& p) -> Result<int64_t> {
    ++calls;
    seen = p;
    if (calls == 1) return int64_t{42};
    if (calls == 2) return int64_t{0};
    return Error("walk failed: permission denied");
  });
  http::Router router;
  handlers.RegisterRoutes(router);
  // Declared last so that it is destroyed first, while the router, handlers and manager its
  // requests use still exist.
  http::testing::TestServer srv(
      [&](http::ResponseWriter& w, http::Request& r) { router.Serve(w, r); });
  const std::string head = R"("mountId":")" + id + R"(","mountPath":")" + path + "\"";
  auto r = HttpDo(srv.port(), "POST", "/api/mounts/" + id + "/scan");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status":"ok","message":"scan triggered successfully",)" + head +
                        R"(,"fileCount":42})" + "\n");
  EXPECT_EQ(seen, path);
  // A count of 0 leaves fileCount out of the answer altogether.
  r = HttpDo(srv.port(), "POST", "/api/mounts/" + id + "/scan");
  EXPECT_EQ(r.body, R"({"status":"ok","message":"scan triggered successfully",)" + head + "}\n");
  r = HttpDo(srv.port(), "POST", "/api/mounts/" + id + "/scan");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body,
            R"({"status":"error","message":"walk failed: permission denied",)" + head + "}\n");
  // The scan endpoint leaves the polling status alone.
  auto m = Parse(HttpDo(srv.port(), "GET", "/api/mounts/" + id)).at("mount").as_object();
  EXPECT_FALSE(m.contains("lastPolledScan"));
}

TEST_F(MountsApiTest, DeleteWaitsForTheAgent) {
  SKIP_UNLESS_MOUNT_ALLOWED();
  auto [id, path] = Create("gone");
  TestAgent agent(cfg_.MountsFilePath(), cfg_.MountsErrorDir());
  // One pass attaches the mount before the delete; without it the request would have nothing to
  // wait for and the test would prove nothing.
  agent.SyncOnce();
  ASSERT_TRUE(Attached(path));
  agent.Start();
  auto r = Do("DELETE", "/api/mounts/" + id);
  agent.Stop();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
  EXPECT_FALSE(Attached(path));
  EXPECT_EQ(Do("GET", "/api/mounts/" + id).status, 404);
}

// rc_ is null here, so nothing was started on the configured port. The failure shows as an empty
// list with 200, not as an error.
TEST_F(MountsApiTest, RemotesWithoutAServerAreEmpty) {
  auto r = Do("GET", "/api/mounts/rclone/remotes");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"remotes\":[]}\n");
}

class MountsWatcherApiTest : public MountsApiTest {
 protected:
  // The base version must still run, since it sets the rclone port.
  void Customize(config::Config& c) override {
    MountsApiTest::Customize(c);
    c.EnableFileWatcher = true;
  }
};

TEST_F(MountsWatcherApiTest, ScanUsesTheFileWatchersMountScan) {
  SKIP_UNLESS_MOUNT_ALLOWED();
  auto [id, path] = Create("media", R"(,"pollingEnabled":false)");
  ASSERT_TRUE(AttachTmpfs(path));
  // One file at the top and one in a subdirectory: a count of 2 shows that the scan descends and
  // does not count the directory itself.
  WriteFile(path + "/a.mkv", "aaaa");
  WriteFile(path + "/sub/b.mkv", "bbbb");
  auto r = Do("POST", "/api/mounts/" + id + "/scan");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Parse(r).at("fileCount").as_int64(), 2);
}

class MountsRcApiTest : public MountsApiTest {
 protected:
  // The server has to be up before the base SetUp reads its port. GoogleTest calls TearDown even
  // after a skip, so the base TearDown then runs without its SetUp.
  void SetUp() override {
    rc_ = std::make_unique<RcServer>();
    if (!rc_->ok()) GTEST_SKIP() << "rclone rcd did not start";
    MountsApiTest::SetUp();
  }
};

TEST_F(MountsRcApiTest, RemotesFromARealServer) {
  auto r = Do("GET", "/api/mounts/rclone/remotes");
  EXPECT_EQ(r.status, 200);
  // The whole body is compared, so the order of the remotes matters, and the quote inside the
  // third name must come back escaped.
  EXPECT_EQ(r.body, R"({"remotes":[{"name":"alpha","type":"local"},{"name":"beta","type":"s3"},)"
                    R"({"name":"we\"ird","type":"memory"}]})"
                    "\n");
}

}  // namespace
}  // namespace ondrel::testing
