/*
 * Scans each mounted path that has polling enabled over and over, on a thread of its own. A
 * reconcile thread compares the mount list with the running pollers, at a fixed period and after
 * NotifyMountChanged, and starts or stops them. Poller threads sleep, scan and publish their
 * progress in statuses_, which mu_ guards together with pollers_ and tasks_. Stop signals the
 * threads and waits a limited time; the destructor joins whatever is left.
 */
#include "mounts/poller.h"

#include <algorithm>
#include <exception>
#include <set>
#include <vector>

#include "base/log.h"
#include "base/stop.h"
#include "base/timefmt.h"
#include "mounts/log_tag.h"
#include "mounts/manager.h"

namespace ondrel::mounts {
namespace {

constexpr int64_t kMinFloorMs = 5000;
constexpr int64_t kDefaultFloorMs = 30000;

int64_t toMS(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

// A value that is too small falls back to the default, not to the minimum: 4999 gives 30000, while
// 5000 stays 5000.
int64_t intervalFloorMs(int64_t pollingIntervalMs) {
  return pollingIntervalMs < kMinFloorMs ? kDefaultFloorMs : pollingIntervalMs;
}

// The pause grows with the scan, so a slow mount is scanned less often. A scan that took no time
// gives exactly the floor.
std::chrono::nanoseconds nextPollDelay(std::chrono::nanoseconds scan,
                                       std::chrono::nanoseconds floor) {
  return std::max(scan * kIdleFactor, floor);
}

std::unique_ptr<Poller> Poller::NewPoller(Manager& manager, ScanFunc scan) {
  return std::unique_ptr<Poller>(new Poller(manager, std::move(scan)));
}

// Stop may give up waiting while threads still run. The list is moved out under the lock and
// joined without it, because a thread finishing its scan needs mu_ to record the result. A long
// scan therefore delays destruction until it returns.
Poller::~Poller() {
  Stop();
  std::list<Task> tasks;
  {
    WriterLock lk(mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    if (t.thread.joinable()) t.thread.join();
  }
}

// Needs mu_ held exclusively. It joins only threads whose done flag is set, so it does not wait
// for a scan.
void Poller::reapTasks() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

template <class F>
void Poller::spawn(F&& f) {
  // Tasks that have ended are joined here, so the list stays as long as the running ones.
  reapTasks();
  {
    // Counted before the thread exists, so waitTasks cannot see zero while one is about to start.
    MutexLock l(tasksMu_);
    ++runningTasks_;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([this, f = std::forward<F>(f), done]() mutable {
    f();
    // Set before the count drops, so once waitTasks sees zero, reapTasks finds these threads done.
    // After this point the thread takes only tasksMu_, which lets it be joined by a caller holding
    // mu_.
    done->store(true);
    MutexLock l(tasksMu_);
    --runningTasks_;
    tasksEnded_.notify_all();
  });
  tasks_.push_back(Task{std::move(t), std::move(done)});
}

// True when no task is left, false when the deadline passes first.
bool Poller::waitTasks(std::chrono::steady_clock::time_point deadline) {
  MutexLock l(tasksMu_);
  return tasksEnded_.wait_until(l, deadline, [this] {
    tasksMu_.AssertHeld();
    return runningTasks_ == 0;
  });
}

Error Poller::Start() {
  WriterLock lk(mu_);
  if (running_) return Ok();
  running_ = true;
  // A stop source cannot be reset, so a start after Stop needs a new one.
  reconcileStop_ = std::stop_source();
  LOGF("{} Starting mount polling service", kPollerLogTag);
  spawn([this, st = reconcileStop_.get_token()] { reconcileLoop(st); });
  return Ok();
}

void Poller::Stop() {
  {
    WriterLock lk(mu_);
    if (!running_) return;
    running_ = false;
    LOGF("{} Stopping mount polling service", kPollerLogTag);
    reconcileStop_.request_stop();
    for (auto& [id, mp] : pollers_) stopPoller(*mp);
    pollers_.clear();
  }
  // Waits with mu_ released, since ending threads may need it. Threads that outlast the wait stay
  // in tasks_ for a later reapTasks or the destructor.
  if (waitTasks(std::chrono::steady_clock::now() + kPollerStopWait)) {
    WriterLock lk(mu_);
    reapTasks();
  }
}

void Poller::NotifyMountChanged() {
  {
    MutexLock lk(notifyMu_);
    // A flag, not a count: several changes before the loop wakes lead to a single sync.
    notified_ = true;
  }
  notifyCv_.notify_all();
}

PollingStatus Poller::GetPollingStatus(const std::string& id) const {
  ReaderLock lk(mu_);
  auto it = statuses_.find(id);
  return it == statuses_.end() ? PollingStatus{} : it->second;
}

void Poller::reconcileLoop(std::stop_token st) {
  // Once at once, then on every tick and after every change notification.
  syncWithMounts();
  auto next = std::chrono::steady_clock::now() + kReconcilePeriod;
  while (!st.stop_requested()) {
    bool notified;
    {
      MutexLock lk(notifyMu_);
      // Wakes for a stop, a change or the next tick. The flag is read and cleared under the lock,
      // so a change announced during a sync stays set and causes another one.
      notifyCv_.wait_until(lk, st, next, [this] {
        notifyMu_.AssertHeld();
        return notified_;
      });
      if (st.stop_requested()) return;
      notified = notified_;
      notified_ = false;
    }
    // A sync caused by a change before the tick is due leaves the tick where it was.
    if (!notified || std::chrono::steady_clock::now() >= next) {
      // Fixed-rate ticks; ticks missed while busy are dropped.
      auto now = std::chrono::steady_clock::now();
      while (next <= now) next += kReconcilePeriod;
    }
    syncWithMounts();
  }
}

// Lists the mounts without holding mu_, because that reads files. Stop may run meanwhile, so
// running_ is checked again before a poller is started.
void Poller::syncWithMounts() {
  {
    ReaderLock lk(mu_);
    if (!running_) return;
  }
  auto list = manager_.listMountsWithoutPollingStatus();
  if (list.failed()) {
    LOGF("{} Failed to list mounts: {}", kPollerLogTag, list.error().message());
    // Keeps the current pollers; treating a failed listing as an empty one would stop them all.
    return;
  }
  WriterLock lk(mu_);
  if (!running_) return;
  std::set<std::string> seen;
  for (const auto& m : *list) {
    seen.insert(m.ID);
    const bool should = m.PollingEnabled && m.Mounted;
    auto it = pollers_.find(m.ID);
    if (should && it == pollers_.end()) {
      int64_t floor = intervalFloorMs(m.PollingIntervalMs);
      LOGF("{} Starting poller for mount {} (interval floor: {}ms, idle factor: {}x)",
           kPollerLogTag, m.Name, floor, kIdleFactor);
      startPollerForMount(m.ID, m.MountPath, floor);
    } else if (!should && it != pollers_.end()) {
      LOGF("{} Stopping poller for mount {}", kPollerLogTag, m.Name);
      stopPoller(*it->second);
      pollers_.erase(it);
    }
  }
  // Handles ids that are no longer listed at all, which the loop above cannot reach.
  for (auto it = pollers_.begin(); it != pollers_.end();) {
    if (seen.count(it->first) == 0) {
      LOGF("{} Stopping poller for removed mount {}", kPollerLogTag, it->first);
      stopPoller(*it->second);
      it = pollers_.erase(it);
    } else {
      ++it;
    }
  }
}

// Needs mu_ held exclusively, as does spawn. The status entry is reused, so the last scan's
// results survive a stop and restart. The lambda copies id and path because the caller's list is
// gone before the thread ends.
void Poller::startPollerForMount(const std::string& id, const std::string& path, int64_t floorMs) {
  auto mp = std::make_shared<MountPoller>();
  mp->id = id;
  pollers_[id] = mp;
  statuses_[id].Active = true;
  spawn([this, id, path, floorMs, st = mp->stop.get_token()] {
    pollMount(id, path, std::chrono::milliseconds(floorMs), st);
  });
}

// Only requests the stop and updates the status, so mu_ must be held. The thread ends when its
// sleep is interrupted, or after the scan in progress.
void Poller::stopPoller(MountPoller& mp) {
  MutexLock lk(mp.mu);
  if (mp.stopped) return;
  mp.stopped = true;
  mp.stop.request_stop();
  auto it = statuses_.find(mp.id);
  if (it != statuses_.end()) {
    it->second.Active = false;
    it->second.NextScanAt = 0;
  }
}

void Poller::pollMount(std::string id, std::string path, std::chrono::milliseconds floor,
                       std::stop_token st) {
  std::chrono::nanoseconds delay = kFirstScanDelay;
  setNextScanAt(id, std::chrono::system_clock::now() + delay, st);
  // A stop cuts the sleep short and ends the loop, but a running scan is finished first. A failed
  // scan is logged and followed by the same pause rule as a good one.
  while (SleepFor(st, delay)) {
    auto [took, err] = executeScan(id, path);
    if (err.failed()) LOGF("{} Scan failed for mount {}: {}", kPollerLogTag, id, err.message());
    delay = nextPollDelay(took, floor);
    setNextScanAt(id,
                  std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(delay),
                  st);
  }
}

std::pair<std::chrono::nanoseconds, Error> Poller::executeScan(const std::string& id,
                                                               const std::string& path) {
  // Without a scan function the duration is zero, so the poller just idles at the floor.
  if (!scan_) return {std::chrono::nanoseconds(0), Ok()};
  const auto start = std::chrono::steady_clock::now();
  {
    // Held only to mark the start; the scan itself runs unlocked, so status queries are answered
    // meanwhile.
    WriterLock lk(mu_);
    auto& s = statuses_[id];
    s.Scanning = true;
    s.CurrentScanStartedAt = NowMS();
  }
  Result<int64_t> count = Error("scan failed");
  // An exception leaving the thread function would end the process, so a std::exception becomes a
  // failed scan instead.
  try {
    count = scan_(path);
  } catch (const std::exception& e) {
    count = Error(e.what());
  }
  const auto took = std::chrono::steady_clock::now() - start;
  scans_.fetch_add(1, std::memory_order_relaxed);
  if (count.failed()) scanFailures_.fetch_add(1, std::memory_order_relaxed);
  scanDuration_.ObserveNs(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
  {
    WriterLock lk(mu_);
    auto it = statuses_.find(id);
    if (it != statuses_.end()) {
      it->second.Scanning = false;
      it->second.CurrentScanStartedAt = 0;
      it->second.LastScan = NowMS();
      it->second.LastScanDurationMs =
          std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    }
  }
  if (count.ok()) {
    LOGF("{} Poll scan complete for mount {}: {} files in {}", kPollerLogTag, id, *count,
         timefmt::DurationRoundMS(took));
  }
  return {took, count.error()};
}

Poller::Stats Poller::GetStats() const {
  // Read one after another, so the figures may differ by a scan that ends in between.
  return {scans_.load(std::memory_order_relaxed), scanFailures_.load(std::memory_order_relaxed),
          scanDuration_.Snapshot()};
}

void Poller::setNextScanAt(const std::string& id, std::chrono::system_clock::time_point t,
                           const std::stop_token& st) {
  // Stops are requested under the same lock, so the check below cannot miss one and bring back a
  // time that stopPoller has set to 0.
  WriterLock lk(mu_);
  // A poller stopped while its scan ran shows no next scan: none will come.
  if (st.stop_requested()) return;
  statuses_[id].NextScanAt = toMS(t);
}

}  // namespace ondrel::mounts
