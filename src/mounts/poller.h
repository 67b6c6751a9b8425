#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "base/error.h"
#include "base/wait.h"
#include "mounts/types.h"

namespace ondrel::mounts {

class Manager;

inline constexpr std::chrono::seconds kReconcilePeriod{10};
inline constexpr std::chrono::seconds kFirstScanDelay{2};
inline constexpr int kIdleFactor = 9;

// The interval floor of a mount: its pollingIntervalMs, or 30000 when that is below 5000.
int64_t intervalFloorMs(int64_t pollingIntervalMs);
// The wait after a scan: nine times its length, at least the floor.
std::chrono::nanoseconds nextPollDelay(std::chrono::nanoseconds scan, std::chrono::nanoseconds floor);

// Keeps one polling task per mount that has polling enabled and is attached, scanning its path
// on the adaptive schedule, and records each mount's polling status. Lock order: mu_, then a
// mount poller's own lock.
class Poller {
 public:
  // `scan` may be empty: the schedule then runs without scanning.
  static std::unique_ptr<Poller> NewPoller(Manager& manager, ScanFunc scan);
  // Stops and waits for every task (a scan under way runs to its end first).
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Reconciles at once, then every 10 s and after each change notification. Always succeeds;
  // harmless when running.
  Error Start();
  // Stops reconciliation and every mount poller without waiting for their tasks. Always
  // succeeds; harmless when stopped.
  Error Stop();
  // Asks for a reconciliation soon; returns at once.
  void NotifyMountChanged();
  // A copy of the mount's status; all fields zero or false for a mount never polled.
  PollingStatus GetPollingStatus(const std::string& id) const;

 private:
  struct MountPoller {
    std::string id;
    std::stop_source stop;
    std::mutex mu;
    bool stopped = false;  // guarded by mu
  };
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  Poller(Manager& manager, ScanFunc scan) : manager_(manager), scan_(std::move(scan)) {}
  void reconcileLoop(std::stop_token st);
  void syncWithMounts();
  void startPollerForMount(const std::string& id, const std::string& path, int64_t floorMs);
  void stopPoller(MountPoller& mp);  // mu_ held exclusively
  void pollMount(std::string id, std::string path, std::chrono::milliseconds floor,
                 std::stop_token st);
  std::pair<std::chrono::nanoseconds, Error> executeScan(const std::string& id,
                                                         const std::string& path);
  void setNextScanAt(const std::string& id, std::chrono::system_clock::time_point t,
                     const std::stop_token& st);
  template <class F>
  void spawn(F&& f);  // mu_ held exclusively

  Manager& manager_;
  const ScanFunc scan_;

  mutable SharedMutex mu_;
  std::map<std::string, std::shared_ptr<MountPoller>> pollers_;
  std::map<std::string, PollingStatus> statuses_;
  bool running_ = false;
  std::stop_source reconcileStop_;
  std::list<Task> tasks_;

  std::mutex notifyMu_;
  std::condition_variable_any notifyCv_;
  bool notified_ = false;
};

}  // namespace ondrel::mounts
