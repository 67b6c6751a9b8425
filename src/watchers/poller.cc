#include "watchers/poller.h"

#include <chrono>
#include <utility>

#include "base/log.h"
#include "base/stop.h"
#include "json/writer.h"
#include "watcher/dispatcher.h"
#include "watcher/watcher.h"
#include "watchers/log_tag.h"

namespace ondrel::watchers {
namespace {

using Clock = std::chrono::steady_clock;

// Waits until `t` or a stop request; false when stopped.
bool sleepUntil(std::stop_token st, Clock::time_point t) {
  auto left = t - Clock::now();
  if (left > Clock::duration::zero()) (void)SleepFor(st, left);
  return !st.stop_requested();
}

}  // namespace

void WriteJSON(json::Writer& j, const WatcherStatus& s) {
  j.BeginObject();
  // Writes into the object already begun, so the definition and its status come out as one flat
  // object.
  writeConfigFields(j, s.Config);
  j.Field("active", s.Status.Active)
      .Field("lastScan", s.Status.LastScan)
      .Field("fileCount", s.Status.FileCount)
      .Field("isScanning", s.Status.IsScanning)
      .EndObject();
}

// A value below the minimum gets the default, not the minimum: 5000 stays 5000, but 4999 becomes
// 30000.
int64_t effectiveInterval(int64_t intervalMs) {
  return intervalMs >= kMinIntervalMs ? intervalMs : kDefaultIntervalMs;
}

Poller::Poller(Manager& manager, watcher::Watcher& scanner, watcher::Dispatcher& dispatcher)
    : manager_(manager), scanner_(scanner), dispatcher_(dispatcher), roots_(manager.config()) {}

std::unique_ptr<Poller> Poller::NewPoller(Manager& manager, watcher::Watcher& scanner,
                                          watcher::Dispatcher& dispatcher) {
  std::unique_ptr<Poller> p(new Poller(manager, scanner, dispatcher));
  p->link_ = std::make_shared<Link>();
  {
    MutexLock lk(p->link_->mu);
    p->link_->poller = p.get();
  }
  manager.SetOnChanged([link = p->link_] {
    MutexLock lk(link->mu);
    if (link->poller != nullptr) link->poller->syncWithWatchers();
  });
  return p;
}

Poller::~Poller() {
  {
    MutexLock lk(link_->mu);
    link_->poller = nullptr;
  }
  Stop();
}

Error Poller::Start() {
  if (startSync_.joinable()) startSync_.join();
  WriterLock lk(mu_);
  if (running_) return Ok();
  running_ = true;
  LOGF("{} Starting file watcher polling service", kPollerLogTag);
  if (Error e = dispatcher_.EmitReset("startup"); e.failed()) {
    LOGF("{} Warning: failed to clear stream on startup: {}", kPollerLogTag, e.message());
  }
  startSync_ = std::jthread([this] { syncWithWatchers(); });
  return Ok();
}

void Poller::Stop() {
  std::vector<std::unique_ptr<watcherPoller>> done;
  {
    WriterLock lk(mu_);
    if (running_) {
      running_ = false;
      LOGF("{} Stopping file watcher polling service", kPollerLogTag);
      for (auto& [_, p] : pollers_) {
        stopPoller(*p);
        done.push_back(std::move(p));
      }
      pollers_.clear();
    }
  }
  if (startSync_.joinable() && startSync_.get_id() != std::this_thread::get_id()) {
    startSync_.join();
  }
  reap(done);
}

void Poller::reap(std::vector<std::unique_ptr<watcherPoller>>& done) {
  for (auto& p : done) {
    if (p->task.joinable() && p->task.get_id() != std::this_thread::get_id()) p->task.join();
  }
  done.clear();
}

void Poller::syncWithWatchers() {
  {
    ReaderLock lk(mu_);
    if (!running_) return;
  }
  auto list = manager_.List();
  std::vector<std::unique_ptr<watcherPoller>> done;
  {
    WriterLock lk(mu_);
    if (!running_) return;
    std::map<std::string, bool> seen;
    for (const auto& c : list) {
      seen[c.ID] = true;
      auto it = pollers_.find(c.ID);
      if (c.Enabled && it == pollers_.end()) {
        if (!allowedLocked(c.ID, c.Path)) continue;
        int64_t interval = effectiveInterval(c.IntervalMs);
        LOGF("{} Starting poller for watcher {} (path: {}, interval: {}ms)", kPollerLogTag, c.ID,
             c.Path, interval);
        startPollerForWatcher(c.ID, c.Path, interval);
      } else if (!c.Enabled && it != pollers_.end()) {
        LOGF("{} Stopping poller for watcher {}", kPollerLogTag, c.ID);
        stopPoller(*it->second);
        done.push_back(std::move(it->second));
        pollers_.erase(it);
      }
    }
    std::erase_if(refused_, [&](const auto& r) { return seen.count(r.first) == 0; });
    for (auto it = pollers_.begin(); it != pollers_.end();) {
      if (seen.count(it->first)) {
        ++it;
        continue;
      }
      LOGF("{} Stopping poller for removed watcher {}", kPollerLogTag, it->first);
      stopPoller(*it->second);
      done.push_back(std::move(it->second));
      it = pollers_.erase(it);
    }
  }
  reap(done);
}

void Poller::startPollerForWatcher(const std::string& id, const std::string& path,
                                   int64_t intervalMs) {
  auto p = std::make_unique<watcherPoller>();
  p->watcherID = id;
  // The status record exists before the thread starts, because the task's beginScan does not
  // create one.
  status_[id].Active = true;
  std::stop_token st = p->stopChan.get_token();
  // The task holds copies of its arguments and listens to stopChan's token, not the jthread's own.
  // Its first scan cannot begin until the caller releases mu_, as beginScan needs it.
  p->task = std::jthread([this, id, path, intervalMs, st] { runTask(id, path, intervalMs, st); });
  pollers_[id] = std::move(p);
}

void Poller::stopPoller(watcherPoller& p) {
  MutexLock lk(p.mu);
  if (p.stopped) return;
  p.stopped = true;
  p.stopChan.request_stop();
  if (auto it = status_.find(p.watcherID); it != status_.end()) it->second.Active = false;
}

void Poller::runTask(std::string id, std::string path, int64_t intervalMs, std::stop_token st) {
  runPollScan(id, path, st);
  const auto period = std::chrono::milliseconds(intervalMs);
  // Fixed-rate ticks from the end of the first scan; one tick that comes during a scan is
  // held, so a scan longer than the interval is followed at once by the next, further ticks
  // are dropped.
  auto next = Clock::now() + period;
  bool held = false;
  for (;;) {
    if (held) {
      held = false;
    } else {
      if (!sleepUntil(st, next)) return;
      next += period;
    }
    if (st.stop_requested()) return;
    runPollScan(id, path, st);
    auto now = Clock::now();
    if (next <= now) {
      held = true;
      // Moves to the first tick after now. With a 30 s interval, a scan that runs from 30 s to 100
      // s finds next at 60: 40 / 30 + 1 = 2 periods move it to 120, and the ticks at 60 and 90
      // become one held scan at 100.
      next += period * ((now - next) / period + 1);
    }
  }
}

bool Poller::allowedLocked(const std::string& id, const std::string& path) {
  if (roots_.Allows(path)) {
    refused_.erase(id);
    return true;
  }
  auto [it, added] = refused_.try_emplace(id, path);
  if (added || it->second != path) {
    it->second = path;
    LOGF(
        "{} Warning: watcher {} is not scanned: its path {} is outside the files directory and "
        "the extra watch roots",
        kPollerLogTag, id, path);
  }
  return false;
}

bool Poller::allowed(const std::string& id, const std::string& path) {
  WriterLock lk(mu_);
  return allowedLocked(id, path);
}

void Poller::beginScan(const std::string& id, bool create) {
  WriterLock lk(mu_);
  auto it = status_.find(id);
  if (it == status_.end()) {
    if (!create) return;
    it = status_.emplace(id, RuntimeStatus{}).first;
  }
  it->second.IsScanning = true;
}

void Poller::endScan(const std::string& id, int64_t total) {
  WriterLock lk(mu_);
  auto it = status_.find(id);
  if (it == status_.end()) return;
  it->second.LastScan = NowMS();
  it->second.FileCount = total;
  it->second.IsScanning = false;
}

void Poller::runPollScan(const std::string& id, const std::string& path, std::stop_token st) {
  beginScan(id, false);
  auto r = scanner_.ScanDirectoryDiff(path, id, st);
  endScan(id, r.total);
  if (r.added > 0 || r.changed > 0 || r.deleted > 0) {
    LOGF("{} Diff scan for {}: +{} ~{} -{} (total: {})", kPollerLogTag, id, r.added, r.changed,
         r.deleted, r.total);
  }
}

Result<int64_t> Poller::TriggerScan(const std::string& id) {
  auto c = manager_.Get(id);
  if (c.failed()) return c.error();
  if (!allowed(id, c->Path)) return ScanRoots::Refusal(c->Path);
  beginScan(id, true);
  auto r = scanner_.ScanDirectoryDiff(c->Path, id);
  endScan(id, r.total);
  LOGF("{} Triggered scan for {}: +{} ~{} -{} (total: {})", kPollerLogTag, id, r.added, r.changed,
       r.deleted, r.total);
  return r.total;
}

int64_t Poller::TriggerScanAll() {
  int64_t sum = 0;
  for (const auto& c : manager_.List()) {
    if (!c.Enabled) continue;
    auto n = TriggerScan(c.ID);
    if (n.failed()) {
      LOGF("{} Failed to scan watcher {}: {}", kPollerLogTag, c.ID, n.error().message());
      continue;
    }
    sum += *n;
  }
  return sum;
}

Result<int64_t> Poller::TriggerReset(const std::string& id) {
  auto c = manager_.Get(id);
  if (c.failed()) return c.error();
  if (!allowed(id, c->Path)) return ScanRoots::Refusal(c->Path);
  LOGF("{} Triggering reset for watcher {}", kPollerLogTag, id);
  beginScan(id, true);
  if (Error e = dispatcher_.EmitReset(id); e.failed()) {
    LOGF("{} Warning: failed to emit reset for {}: {}", kPollerLogTag, id, e.message());
  }
  auto r = scanner_.RescanDirectory(c->Path, id);
  endScan(id, r.total);
  LOGF("{} Reset complete for {}: {} files", kPollerLogTag, id, r.total);
  return r.total;
}

int64_t Poller::TriggerResetAll() {
  int64_t sum = 0;
  bool resetDone = false;
  for (const auto& c : manager_.List()) {
    if (!c.Enabled) continue;
    if (!resetDone) {
      auto n = TriggerReset(c.ID);
      if (n.failed()) {
        LOGF("{} Failed to reset watcher {}: {}", kPollerLogTag, c.ID, n.error().message());
        continue;
      }
      resetDone = true;
      sum += *n;
      continue;
    }
    if (!allowed(c.ID, c.Path)) {
      LOGF("{} Failed to reset watcher {}: {}", kPollerLogTag, c.ID,
           ScanRoots::Refusal(c.Path).message());
      continue;
    }
    auto r = scanner_.RescanDirectory(c.Path, c.ID);
    LOGF("{} Reset scan for {}: {} files", kPollerLogTag, c.ID, r.total);
    sum += r.total;
  }
  return sum;
}

RuntimeStatus Poller::GetStatus(const std::string& id) const {
  ReaderLock lk(mu_);
  auto it = status_.find(id);
  return it == status_.end() ? RuntimeStatus{} : it->second;
}

std::vector<WatcherStatus> Poller::GetWatcherStatuses() const {
  auto list = manager_.List();
  ReaderLock lk(mu_);
  std::vector<WatcherStatus> out;
  out.reserve(list.size());
  for (auto& c : list) {
    auto it = status_.find(c.ID);
    out.push_back({std::move(c), it == status_.end() ? RuntimeStatus{} : it->second});
  }
  return out;
}

}  // namespace ondrel::watchers
