#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/component.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "base/wait.h"
#include "watchers/manager.h"
#include "watchers/scan_roots.h"

namespace ondrel::watcher {
class Dispatcher;
class Watcher;
}  // namespace ondrel::watcher

namespace ondrel::json {
class Writer;
}

namespace ondrel::watchers {

// What the poller knows of one watcher at run time.
struct RuntimeStatus {
  bool Active = false;
  int64_t LastScan = 0;
  int64_t FileCount = 0;
  bool IsScanning = false;
};

// A definition with its runtime status.
struct WatcherStatus {
  WatcherConfig Config;
  RuntimeStatus Status;
};

// The definition's keys followed by "active", "lastScan", "fileCount", "isScanning".
void WriteJSON(json::Writer& j, const WatcherStatus& s);

// Effective scan interval: IntervalMs when 5000 or more, else 30000.
int64_t effectiveInterval(int64_t intervalMs);

// Runs one periodic difference scan task per enabled watcher, keeps their runtime status,
// follows the store's changes, and carries out triggered scans and resets.
//
// Only watchers whose path lies inside the scan roots (ScanRoots, from the store's
// configuration) are scanned. An enabled watcher outside them gets no periodic task (its
// status shows it not active) and one warning in the log; a triggered scan or reset of it
// fails with ScanRoots::Refusal, and the all-watcher operations skip it.
class Poller : public Component {
 public:
  // Registers the reconciliation as the store's change callback.
  static std::unique_ptr<Poller> NewPoller(Manager& manager, watcher::Watcher& scanner,
                                           watcher::Dispatcher& dispatcher);
  ~Poller() override;
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Resets the stream ("startup") and starts the tasks of the enabled watchers.
  Error Start() override;
  // Stops every task: a running scan ends at its next entry, and the tasks have ended when
  // Stop returns. Harmless when stopped.
  void Stop() override;

  // Files remembered after the scan; the store's "watcher not found: <id>"; the refusal of a
  // path outside the scan roots (invalid argument).
  Result<int64_t> TriggerScan(const std::string& id);
  int64_t TriggerScanAll();
  Result<int64_t> TriggerReset(const std::string& id);
  int64_t TriggerResetAll();

  RuntimeStatus GetStatus(const std::string& id) const;
  std::vector<WatcherStatus> GetWatcherStatuses() const;

 private:
  struct watcherPoller {
    std::string watcherID;
    std::stop_source stopChan;
    Mutex mu;
    bool stopped GUARDED_BY(mu) = false;
    std::jthread task;
  };

  Poller(Manager& manager, watcher::Watcher& scanner, watcher::Dispatcher& dispatcher);
  void syncWithWatchers() EXCLUDES(mu_);
  void startPollerForWatcher(const std::string& id, const std::string& path, int64_t intervalMs)
      REQUIRES(mu_);
  void stopPoller(watcherPoller& p) REQUIRES(mu_);
  void runPollScan(const std::string& id, const std::string& path, std::stop_token st);
  void runTask(std::string id, std::string path, int64_t intervalMs, std::stop_token st);
  // Sets IsScanning, making the status record when `create`.
  void beginScan(const std::string& id, bool create) EXCLUDES(mu_);
  void endScan(const std::string& id, int64_t total) EXCLUDES(mu_);
  // Whether `path` may be scanned; when it may not, logs one warning naming the watcher (again
  // only after its path changed).
  bool allowedLocked(const std::string& id, const std::string& path) REQUIRES(mu_);
  bool allowed(const std::string& id, const std::string& path) EXCLUDES(mu_);
  // Joins the tasks of stopped handles (never under mu_).
  void reap(std::vector<std::unique_ptr<watcherPoller>>& done);

  Manager& manager_;
  watcher::Watcher& scanner_;
  watcher::Dispatcher& dispatcher_;
  const ScanRoots roots_;

  // Taken after a Link's lock (the change callback syncs under it).
  mutable SharedMutex mu_;
  std::map<std::string, std::unique_ptr<watcherPoller>> pollers_ GUARDED_BY(mu_);
  std::map<std::string, RuntimeStatus> status_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;
  // The path of each watcher whose refusal was logged (a watcher is named again only when its
  // path changes); definitions that are gone are dropped at reconciliation.
  std::map<std::string, std::string> refused_ GUARDED_BY(mu_);
  std::jthread startSync_;

  // The store's change callback reaches the poller through this, so that a callback that
  // comes after the poller is gone does nothing (and one that runs holds its destruction).
  struct Link {
    Mutex mu;
    Poller* poller GUARDED_BY(mu) = nullptr;
  };
  std::shared_ptr<Link> link_;
};

}  // namespace ondrel::watchers
