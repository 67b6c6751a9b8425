// A stored file on a FUSE mount whose daemon stopped answering: its GET waits, while /health and
// files elsewhere go on being served. The mount is an rclone mount of a local directory under
// the files directory; its daemon is stopped with SIGSTOP.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/http_client.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/temp_dir.h"

namespace ondrel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool mounted(const std::string& path) {
  std::ifstream in("/proc/self/mounts");
  std::string dev, at, rest;
  while (in >> dev >> at && std::getline(in, rest)) {
    if (at == path) return true;
  }
  return false;
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// The rclone daemon of one mount; whatever happens to the test, it is let go on and the mount
// is taken down when this goes, before the directories are removed.
class HeldMount {
 public:
  HeldMount(const std::string& rclone, const std::string& remote, std::string at)
      : at_(std::move(at)) {
    proc_ = std::make_unique<Process>(
        std::vector<std::string>{rclone, "mount", remote, at_, "--attr-timeout", "0s",
                                 "--dir-cache-time", "0s", "--vfs-cache-mode", "off"},
        std::map<std::string, std::string>{{"RCLONE_CONFIG", "/dev/null"}});
    for (int i = 0; i < 200 && !mounted(at_); i++) std::this_thread::sleep_for(50ms);
  }
  ~HeldMount() {
    if (!proc_) return;
    proc_->Signal(SIGCONT);
    (void)RunCommand("fusermount3 -u -z '" + at_ + "' 2>&1");
    proc_->Signal(SIGTERM);
    (void)proc_->Wait(10s);
  }
  bool ok() const { return mounted(at_); }
  void Stop() { proc_->Signal(SIGSTOP); }
  void Continue() { proc_->Signal(SIGCONT); }
  std::string log() const { return proc_->Stderr(); }

 private:
  std::string at_;
  std::unique_ptr<Process> proc_;
};

// curl's status for a GET of `path`, bounded by `seconds`; 0 when it got no answer.
int statusOf(int port, const std::string& path, int seconds) {
  const std::string out =
      RunCommand("curl -s -o /dev/null -w '%{http_code}' --max-time " + std::to_string(seconds) +
                 " 'http://127.0.0.1:" + std::to_string(port) + path + "'");
  return std::atoi(out.c_str());
}

// Skips where FUSE or rclone is missing; the directories of one test.
class HungMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse here";
    int rc = 0;
    rclone = RunCommand("command -v rclone", &rc);
    while (!rclone.empty() && rclone.back() == '\n') rclone.pop_back();
    if (rc != 0 || rclone.empty()) GTEST_SKIP() << "rclone is not installed";
  }

  std::string rclone;
  TempDir remote{"ondrel-hung-remote"}, files{"ondrel-hung-files"}, state{"ondrel-hung-state"};
};

TEST_F(HungMountTest, OtherFilesAndHealthAreServedWhileAMountHangs) {
  const std::string poster(64 << 10, 'p');
  writeFile(remote / "held.jpg", poster);
  writeFile(remote / "later.jpg", poster);
  writeFile(files / "local.jpg", poster);
  fs::create_directory(files / "mnt");
  HeldMount mount(rclone, remote.path(), files / "mnt");
  ASSERT_TRUE(mount.ok()) << "rclone mount did not come up:\n" << mount.log();

  auto& redis = RedisServer::Get();
  int port = 0;
  const std::string cli = "redis-cli -p " + std::to_string(redis.port()) + " ";
  (void)RunCommand(cli + "MSET file:held/poster cid-held file:held/posterPath mnt/held.jpg " +
                   "file:later/poster cid-later file:later/posterPath mnt/later.jpg " +
                   "file:local/poster cid-local file:local/posterPath local.jpg >/dev/null");
  (void)RunCommand(cli + "SADD file:__index__ held later local >/dev/null");
  auto proc = StartOndrelOnFreePort({{"REDIS_PORT", std::to_string(redis.port())},
                                     {"ONDREL_PATH", state.path()},
                                     {"FILES_PATH", files.path()}},
                                    &port);
  EXPECT_EQ(statusOf(port, "/file/cid-held", 20), 200);
  EXPECT_EQ(statusOf(port, "/file/cid-local", 20), 200);

  mount.Stop();
  // More waiting requests than the service has I/O threads: were any of them waiting on its
  // I/O thread, the answers below would wait too.
  std::vector<std::thread> waiting;
  std::vector<int> waited(8, -1);
  std::atomic<int> answered{0};
  for (size_t i = 0; i < waited.size(); i++) {
    waiting.emplace_back([&, i] {
      waited[i] = statusOf(port, i % 2 ? "/file/cid-held" : "/file/cid-later", 60);
      answered++;
    });
  }
  std::this_thread::sleep_for(500ms);
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(statusOf(port, "/health", 10), 200) << i;
    EXPECT_EQ(statusOf(port, "/file/cid-local", 10), 200) << i;
    EXPECT_EQ(statusOf(port, "/file/cid-none", 10), 404) << i;
  }
  // The files on the mount are waited for meanwhile: the mount does hang.
  EXPECT_EQ(answered.load(), 0);
  mount.Continue();
  for (auto& t : waiting) t.join();
  // Once the daemon answers again, the waiting GETs end with an answer.
  for (int s : waited) EXPECT_NE(s, 0);
  EXPECT_EQ(statusOf(port, "/file/cid-later", 20), 200);
  proc->Signal(SIGTERM);
  EXPECT_TRUE(proc->Wait(20s).has_value());
}

// A mount that stops answering in the middle of transfers: the reads of the files on it run on
// the blocking pool, so only those transfers wait, and once it answers again each ends with
// exactly the file's bytes, through /file and through WebDAV.
TEST_F(HungMountTest, TransfersThatHangMidwayHoldUpOnlyThemselves) {
  std::string big(32 << 20, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  writeFile(remote / "big.bin", big);
  writeFile(files / "local.jpg", std::string(64 << 10, 'p'));
  fs::create_directory(files / "mnt");
  const std::string digest = RunCommand("sha256sum < '" + (remote / "big.bin") + "' | cut -c1-64");
  HeldMount mount(rclone, remote.path(), files / "mnt");
  ASSERT_TRUE(mount.ok()) << "rclone mount did not come up:\n" << mount.log();

  auto& redis = RedisServer::Get();
  (void)RunCommand("redis-cli -p " + std::to_string(redis.port()) +
                   " MSET file:big/poster cid-big file:big/posterPath mnt/big.bin "
                   "file:local/poster cid-local file:local/posterPath local.jpg >/dev/null");
  (void)RunCommand("redis-cli -p " + std::to_string(redis.port()) +
                   " SADD file:__index__ big local >/dev/null");
  int port = 0;
  auto proc = StartOndrelOnFreePort({{"REDIS_PORT", std::to_string(redis.port())},
                                     {"ONDREL_PATH", state.path()},
                                     {"FILES_PATH", files.path()}},
                                    &port);

  // More transfers than the service has I/O threads, each taking several seconds: were any
  // file read on an I/O thread, every one of them would be held up with the mount.
  constexpr int kTransfers = 16;
  std::vector<std::thread> transfers;
  std::vector<std::string> got(kTransfers);
  std::atomic<int> ended{0};
  for (int i = 0; i < kTransfers; i++) {
    transfers.emplace_back([&, i] {
      const std::string path = i % 2 ? "/file/cid-big" : "/webdav/mnt/big.bin";
      got[i] = RunCommand("curl -sf --limit-rate 4M --max-time 120 'http://127.0.0.1:" +
                          std::to_string(port) + path + "' | sha256sum | cut -c1-64");
      ended++;
    });
  }
  std::this_thread::sleep_for(1s);
  mount.Stop();
  // Long enough for every transfer to have sent what the kernel had read of the file.
  std::this_thread::sleep_for(3s);
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(statusOf(port, "/health", 10), 200) << i;
    EXPECT_EQ(statusOf(port, "/file/cid-local", 10), 200) << i;
  }
  EXPECT_EQ(ended.load(), 0);
  mount.Continue();
  for (auto& t : transfers) t.join();
  for (int i = 0; i < kTransfers; i++) EXPECT_EQ(got[i], digest) << i;
  proc->Signal(SIGTERM);
  EXPECT_TRUE(proc->Wait(20s).has_value());
}

}  // namespace
}  // namespace ondrel::testing
