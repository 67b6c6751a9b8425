// Mounts in the running binary: the remote-control settings from the environment reaching a
// real rclone server, the mount poller running the file watcher's real mount scan over a tmpfs
// attached by a stand-in for the mount agent, and a clean shut-down.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "mounts/test_agent.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/temp_dir.h"

namespace ondrel::testing {
namespace {

using namespace std::chrono_literals;

// Runs the service as a child process with its state and files in temporary directories, then
// drives it over HTTP and judges it by its answers, its stderr log and its exit. Start() must come
// before any request, since it picks the port and fills proc_. A test that checks the exit itself
// resets proc_ afterwards, which leaves TearDown only the mounts to clear.
class MountsProcessTest : public RedisTest {
 protected:
  void TearDown() override {
    // Null when a test skipped before Start() or has already seen the process out.
    if (proc_) {
      proc_->Signal(SIGTERM);
      (void)proc_->Wait(20s);
    }
    // Comes after the process has ended and before files_ is destroyed, so no tmpfs is still
    // attached when the directory goes.
    DetachAllUnder(files_.path());
  }
  void Start(std::map<std::string, std::string> extra = {}) {
    port_ = FreePort();
    std::map<std::string, std::string> env = {{"REDIS_PORT", std::to_string(redis().port())},
                                              {"ONDREL_HTTP_PORT", std::to_string(port_)},
                                              {"ONDREL_PATH", state_.path()},
                                              {"FILES_PATH", files_.path()}};
    // Assigned rather than inserted, so a test's own value replaces a default of the same name.
    for (auto& [k, v] : extra) env[k] = v;
    proc_ = StartOndrel(env);
    ASSERT_TRUE(proc_);
  }

  TempDir state_{"ondrel-e2e-state"};
  TempDir files_{"ondrel-e2e-files"};
  int port_ = 0;
  std::unique_ptr<Process> proc_;
};

TEST_F(MountsProcessTest, RemoteControlSettingsComeFromTheEnvironment) {
  // A distinctive password, so that the log search at the end of the test can't match by chance.
  RcServer rc("operator", "n0t-the-default");
  if (!rc.ok()) GTEST_SKIP() << "rclone rcd did not start";
  Start({{"RCLONE_RC_PORT", std::to_string(rc.port())},
         {"RCLONE_RC_AUTH", "operator:n0t-the-default"}});
  EXPECT_TRUE(proc_->WaitForLog("[API] Mount management routes registered at /api/mounts/*", 1s));
  EXPECT_TRUE(proc_->WaitForLog("[Poller] Starting mount polling service", 5s));
  auto r = HttpDo(port_, "GET", "/api/mounts/rclone/remotes");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"remotes":[{"name":"alpha","type":"local"},{"name":"beta","type":"s3"},)"
                    R"({"name":"we\"ird","type":"memory"}]})"
                    "\n");
  proc_->Signal(SIGTERM);
  // Wait gives an empty optional when no exit is seen, which is unequal to 0 too: this checks both
  // a timely exit and its code.
  EXPECT_EQ(proc_->Wait(20s), 0);
  EXPECT_NE(proc_->Stderr().find("[Poller] Stopping mount polling service"), std::string::npos);
  EXPECT_EQ(proc_->Stderr().find("n0t-the-default"), std::string::npos);
  proc_.reset();
}

TEST_F(MountsProcessTest, AttachedMountsArePolledWithTheRealScan) {
  SKIP_UNLESS_MOUNT_ALLOWED();
  Start();
  auto r = HttpDo(port_, "POST", "/api/mounts",
                  R"({"name":"Media","type":"rclone","rcloneRemote":"alpha",)"
                  R"("pollingIntervalMs":5000})");
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string path = files_ / "media";
  EXPECT_TRUE(std::filesystem::exists(state_ / "mounts/mounts.json"));
  TestAgent agent(state_ / "mounts/mounts.json", state_ / "mounts/errors");
  agent.SyncOnce();
  ASSERT_TRUE(Attached(path));
  // Written only once the tmpfs is attached, which would otherwise hide files already in the
  // directory.
  WriteFile(path + "/a.mkv", "a");
  WriteFile(path + "/b/c.mkv", "c");
  // Seen at the next reconciliation (10 s), scanned 2 s later.
  EXPECT_TRUE(proc_->WaitForLog(
      "[Poller] Starting poller for mount Media (interval floor: 5000ms, idle factor: 9x)", 30s));
  EXPECT_TRUE(proc_->WaitForLog("files in", 30s));
  // The leading ": " keeps a count such as 12 from matching; reaching 2 takes the file in the
  // subdirectory b as well.
  EXPECT_NE(proc_->Stderr().find(": 2 files in "), std::string::npos) << proc_->Stderr();
  r = HttpDo(port_, "GET", "/api/mounts");
  EXPECT_NE(r.body.find(R"("mounted":true)"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"("pollingActive":true,"lastPolledScan":)"), std::string::npos) << r.body;
  // A shut-down does not wait for a safe unmount that would wait for a minute.
  agent.Stop();
  // 6 is the length of "id":" with its quotes, and 36 that of a UUID in text form.
  std::string id = r.body.substr(r.body.find("\"id\":\"") + 6, 36);
  HttpClient waiting(port_);
  // Sent without reading an answer, so the request is still pending when SIGTERM arrives.
  waiting.SendRaw("POST /api/mounts/" + id +
                  "/safe-unmount HTTP/1.1\r\nHost: x\r\n"
                  "Content-Length: 0\r\n\r\n");
  std::this_thread::sleep_for(500ms);
  auto t0 = std::chrono::steady_clock::now();
  proc_->Signal(SIGTERM);
  EXPECT_EQ(proc_->Wait(20s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 9s);
  proc_.reset();
}

}  // namespace
}  // namespace ondrel::testing
