#pragma once

// Mount test helpers: tmpfs mounts under a temporary files directory, a stand-in for the outside
// mount agent that follows mounts.json, and a real rclone remote-control server.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fileutil.h"
#include "json/read.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/temp_dir.h"

namespace ondrel::testing {

inline bool Attached(const std::string& path) {
  std::ifstream in("/proc/mounts");
  std::string dev, point, rest;
  while (in >> dev >> point && std::getline(in, rest)) {
    if (point == path) return true;
  }
  return false;
}

inline bool AttachTmpfs(const std::string& path) {
  if (fileutil::MkdirAll(path).failed()) return false;
  return ::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=4m") == 0;
}

inline void Detach(const std::string& path) { ::umount2(path.c_str(), MNT_DETACH); }

// Detaches every mount at or below `root`, deepest first.
inline void DetachAllUnder(const std::string& root) {
  for (int round = 0; round < 8; ++round) {
    std::vector<std::string> found;
    std::ifstream in("/proc/mounts");
    std::string dev, point, rest;
    while (in >> dev >> point && std::getline(in, rest)) {
      if (point == root || point.rfind(root + "/", 0) == 0) found.push_back(point);
    }
    if (found.empty()) return;
    for (auto it = found.rbegin(); it != found.rend(); ++it) Detach(*it);
  }
}

// Root, and the kernel lets this process attach a tmpfs.
inline bool CanMount() {
  static const bool ok = [] {
    if (::geteuid() != 0) return false;
    TempDir probe("ondrel-mount-probe");
    std::string p = probe / "m";
    if (!AttachTmpfs(p)) return false;
    Detach(p);
    return true;
  }();
  return ok;
}

#define SKIP_UNLESS_MOUNT_ALLOWED()                               \
  do {                                                            \
    if (!::ondrel::testing::CanMount()) {                         \
      GTEST_SKIP() << "needs root and permission to mount tmpfs"; \
    }                                                             \
  } while (0)

// Follows mounts.json as the outside mount agent does: attaches a tmpfs at the mount path of
// every mount that should be mounted, detaches those that should not, and writes an error file
// instead of mounting for a mount whose options contain "fail".
class TestAgent {
 public:
  TestAgent(std::string mountsFile, std::string errorDir)
      : file_(std::move(mountsFile)), errorDir_(std::move(errorDir)) {}
  ~TestAgent() { Stop(); }

  void SyncOnce() {
    auto data = fileutil::ReadFile(file_);
    if (data.failed()) return;
    auto v = json::ParseWhole(*data);
    if (v.failed() || !v->is_object()) return;
    const auto* list = json::FindKey(v->get_object(), "mounts");
    if (list == nullptr || !list->is_array()) return;
    for (const auto& item : list->get_array()) {
      const auto& o = item.get_object();
      std::string id = json::ToString(o.at("id").get_string());
      std::string path = json::ToString(o.at("mountPath").get_string());
      bool desired = o.at("desiredMounted").get_bool();
      std::string options;
      if (auto* opt = o.if_contains("options")) options = json::ToString(opt->get_string());
      if (desired && !Attached(path)) {
        if (options.find("fail") != std::string::npos) {
          WriteFile(errorDir_ + "/" + id + ".error",
                    "2024-01-01T00:00:00Z\nmount failed: permission denied\n");
        } else {
          AttachTmpfs(path);
        }
      } else if (!desired && Attached(path)) {
        Detach(path);
      }
    }
  }
  // Syncs every 100 ms in a thread of its own.
  void Start() {
    running_ = true;
    thread_ = std::thread([this] {
      while (running_) {
        SyncOnce();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  void Stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::string file_, errorDir_;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

inline std::string FindProgram(const std::string& name) {
  const char* p = std::getenv("PATH");
  std::stringstream ss(p ? p : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    std::string cand = dir + "/" + name;
    if (::access(cand.c_str(), X_OK) == 0) return cand;
  }
  return "";
}

// A real rclone remote-control server on 127.0.0.1 at a free port, with a configuration that
// holds the remotes alpha (local), beta (s3) and we"ird (memory).
class RcServer {
 public:
  RcServer(const std::string& user = "rcops", const std::string& pass = "q7zvx") {
    std::string bin = FindProgram("rclone");
    if (bin.empty()) return;
    WriteFile(dir_ / "rclone.conf",
              "[alpha]\ntype = local\n\n[beta]\ntype = s3\nprovider = Other\n\n"
              "[we\"ird]\ntype = memory\n");
    port_ = FreePort();
    proc_ = std::make_unique<Process>(
        std::vector<std::string>{bin, "rcd", "--rc-addr", "127.0.0.1:" + std::to_string(port_),
                                 "--config", dir_ / "rclone.conf"},
        std::map<std::string, std::string>{
            {"RCLONE_RC_USER", user}, {"RCLONE_RC_PASS", pass}, {"HOME", dir_.path()}});
    if (!WaitForPort(port_, 20000)) proc_.reset();
  }
  bool ok() const { return proc_ != nullptr; }
  int port() const { return port_; }

 private:
  TempDir dir_{"ondrel-rcd"};
  int port_ = 0;
  std::unique_ptr<Process> proc_;
};

}  // namespace ondrel::testing
