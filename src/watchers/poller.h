#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "watchers/manager.h"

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
class Poller {
 public:
  // Registers the reconciliation as the store's change callback.
  static std::unique_ptr<Poller> NewPoller(Manager& manager, watcher::Watcher& scanner,
                                           watcher::Dispatcher& dispatcher);
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Resets the stream ("startup") and starts the tasks of the enabled watchers.
  Error Start();
  // Stops every task: a running scan ends at its next entry, and the tasks have ended when
  // Stop returns.
  Error Stop();

  // Files remembered after the scan; the store's "watcher not found: <id>".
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
    bool stopped = false;
    std::mutex mu;
    std::jthread task;
  };

  Poller(Manager& manager, watcher::Watcher& scanner, watcher::Dispatcher& dispatcher);
  void syncWithWatchers();
  // Requires mu_ held for writing.
  void startPollerForWatcher(const std::string& id, const std::string& path, int64_t intervalMs);
  // Requires mu_ held for writing.
  void stopPoller(watcherPoller& p);
  void runPollScan(const std::string& id, const std::string& path, std::stop_token st);
  void runTask(std::string id, std::string path, int64_t intervalMs, std::stop_token st);
  // Sets IsScanning, making the status record when `create`.
  void beginScan(const std::string& id, bool create);
  void endScan(const std::string& id, int64_t total);
  // Joins the tasks of stopped handles (never under mu_).
  void reap(std::vector<std::unique_ptr<watcherPoller>>& done);

  Manager& manager_;
  watcher::Watcher& scanner_;
  watcher::Dispatcher& dispatcher_;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::unique_ptr<watcherPoller>> pollers_;
  std::map<std::string, RuntimeStatus> status_;
  bool running_ = false;
  std::jthread startSync_;

  // The store's change callback reaches the poller through this, so that a callback that
  // comes after the poller is gone does nothing (and one that runs holds its destruction).
  struct Link {
    std::mutex mu;
    Poller* poller = nullptr;
  };
  std::shared_ptr<Link> link_;
};

}  // namespace ondrel::watchers
