#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "base/component.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/wait.h"
#include "metrics/histogram.h"
#include "mounts/types.h"

namespace ondrel::mounts {

class Manager;

inline constexpr std::chrono::seconds kReconcilePeriod{10};
inline constexpr std::chrono::seconds kFirstScanDelay{2};
inline constexpr int kIdleFactor = 9;
// How long Stop waits for the tasks to end (a scan under way is not interrupted).
inline constexpr std::chrono::seconds kPollerStopWait{10};

// The interval floor of a mount: its pollingIntervalMs, or 30000 when that is below 5000.
int64_t intervalFloorMs(int64_t pollingIntervalMs);
// The wait after a scan: nine times its length, at least the floor.
std::chrono::nanoseconds nextPollDelay(std::chrono::nanoseconds scan,
                                       std::chrono::nanoseconds floor);

// Keeps one polling task per mount that has polling enabled and is attached, scanning its path
// on the adaptive schedule, and records each mount's polling status. Lock order: mu_, then a
// mount poller's own lock; mu_, then tasksMu_.
class Poller : public Component {
 public:
  // `scan` may be empty: the schedule then runs without scanning.
  static std::unique_ptr<Poller> NewPoller(Manager& manager, ScanFunc scan);
  // Stops and waits for every task (a scan under way runs to its end first).
  ~Poller() override;
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Reconciles at once, then every 10 s and after each change notification. Always succeeds;
  // harmless when running.
  Error Start() override;
  // Stops reconciliation and every mount poller, then waits up to kPollerStopWait for their
  // tasks (the destructor waits for any still running). Harmless when stopped.
  void Stop() override;
  // Asks for a reconciliation soon; returns at once.
  void NotifyMountChanged();
  // A copy of the mount's status; all fields zero or false for a mount never polled.
  PollingStatus GetPollingStatus(const std::string& id) const EXCLUDES(mu_);

  // The polling scans of every mount (metrics).
  struct Stats {
    uint64_t scans = 0;
    uint64_t failures = 0;  // scans that returned an error
    metrics::HistogramSnapshot duration;
  };
  Stats GetStats() const;

 private:
  struct MountPoller {
    std::string id;
    std::stop_source stop;
    Mutex mu;
    bool stopped GUARDED_BY(mu) = false;
  };
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  Poller(Manager& manager, ScanFunc scan) : manager_(manager), scan_(std::move(scan)) {}
  void reconcileLoop(std::stop_token st);
  void syncWithMounts() EXCLUDES(mu_);
  void startPollerForMount(const std::string& id, const std::string& path, int64_t floorMs)
      REQUIRES(mu_);
  void stopPoller(MountPoller& mp) REQUIRES(mu_);
  void pollMount(std::string id, std::string path, std::chrono::milliseconds floor,
                 std::stop_token st);
  std::pair<std::chrono::nanoseconds, Error> executeScan(const std::string& id,
                                                         const std::string& path);
  void setNextScanAt(const std::string& id, std::chrono::system_clock::time_point t,
                     const std::stop_token& st) EXCLUDES(mu_);
  template <class F>
  void spawn(F&& f) REQUIRES(mu_);
  // Joins the tasks that have ended.
  void reapTasks() REQUIRES(mu_);
  // Waits until no task runs or the deadline has passed; true when none runs.
  bool waitTasks(std::chrono::steady_clock::time_point deadline) EXCLUDES(tasksMu_);

  Manager& manager_;
  const ScanFunc scan_;
  std::atomic<uint64_t> scans_{0}, scanFailures_{0};  // Stats
  metrics::Histogram scanDuration_{metrics::LongWorkBounds()};

  mutable SharedMutex mu_;
  std::map<std::string, std::shared_ptr<MountPoller>> pollers_ GUARDED_BY(mu_);
  std::map<std::string, PollingStatus> statuses_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;
  std::stop_source reconcileStop_ GUARDED_BY(mu_);
  std::list<Task> tasks_ GUARDED_BY(mu_);

  // Counts the tasks that have not ended yet, for Stop's wait.
  Mutex tasksMu_ ACQUIRED_AFTER(mu_);
  CondVar tasksEnded_;
  int runningTasks_ GUARDED_BY(tasksMu_) = 0;

  Mutex notifyMu_;
  CondVar notifyCv_;
  bool notified_ GUARDED_BY(notifyMu_) = false;
};

}  // namespace ondrel::mounts
