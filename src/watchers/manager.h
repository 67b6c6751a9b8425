#pragma once

// The watchers module owns the watcher definitions (watchers.json, kept by Manager), the
// periodic and triggered scans of their paths (Poller) and the /api/watchers endpoints
// (Handlers).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/component.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "base/timefmt.h"
#include "base/wait.h"
#include "config/config.h"

namespace ondrel::json {
class Writer;
}

namespace ondrel::watchers {

// Milliseconds since the Unix epoch.
using timefmt::NowMS;

inline constexpr int64_t kMinIntervalMs = 5000;
inline constexpr int64_t kDefaultIntervalMs = 30000;

// One watcher definition.
struct WatcherConfig {
  std::string ID;
  std::string Path;
  int64_t IntervalMs = 0;
  bool Enabled = false;
  int64_t CreatedAt = 0;
};

// Members of an update; an absent member leaves the definition's value.
struct UpdateWatcherRequest {
  std::optional<std::string> Path;
  std::optional<int64_t> IntervalMs;
  std::optional<bool> Enabled;
};

// {"id","path","intervalMs","enabled","createdAt"}.
void WriteJSON(json::Writer& j, const WatcherConfig& c);
// The same five members, into an object the caller has begun.
void writeConfigFields(json::Writer& j, const WatcherConfig& c);

// The store of watcher definitions, persisted in watchers.json. Every change is saved while
// the write lock is held; the file is replaced atomically (a temporary file in the same
// directory, flushed, renamed over it), so a crash or a full disk never leaves it truncated.
// After every successful change the change callback runs on the store's notification thread,
// after the lock was released; changes that come while it runs are folded into one more run.
class Manager : public Component {
 public:
  // Creates the file's directory, then loads the file, or creates the default watcher when
  // there is none. Errors: "failed to create watchers directory: %w", "failed to read watchers
  // file: %w", "failed to parse watchers file: %w", a save error.
  static Result<std::unique_ptr<Manager>> NewManager(const config::Config& config);
  // Stops the notification thread.
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The notification thread runs from NewManager on; Start has nothing to start.
  Error Start() override;
  // Ends the notification thread and waits for it (for a callback that runs, to its end). Later
  // changes call back no more. Idempotent.
  void Stop() override;

  void SetOnChanged(std::function<void()> callback);
  // Copies, in id order.
  std::vector<WatcherConfig> List() const;
  // "watcher not found: <id>" (not found).
  Result<WatcherConfig> Get(const std::string& id) const;
  // "path is required" (invalid argument); intervals below 5000 become 30000. A failed save is
  // undone.
  Result<WatcherConfig> Create(const std::string& path, int64_t intervalMs, bool enabled);
  // "watcher not found: <id>" (not found), "path cannot be empty" (invalid argument); intervals
  // below 5000 become 5000. A failed save (internal) keeps the change in memory.
  Result<WatcherConfig> Update(const std::string& id, const UpdateWatcherRequest& req);
  // "watcher not found: <id>" (not found); a failed save (internal) keeps the definition removed
  // from memory.
  Error Delete(const std::string& id);

  const std::string& watchersFile() const { return watchersFile_; }
  const config::Config& config() const { return config_; }

 private:
  explicit Manager(const config::Config& config);
  Error loadOrCreateDefault() EXCLUDES(mu_);
  Error createDefaultWatcher() EXCLUDES(mu_);
  Error load() EXCLUDES(mu_);
  Error saveUnsafe() REQUIRES(mu_);
  void notifyChanged();
  void runNotifications(std::stop_token st);
  static Result<std::string> newID();

  const config::Config& config_;
  const std::string watchersFile_;
  mutable SharedMutex mu_;
  std::map<std::string, WatcherConfig> watchers_ GUARDED_BY(mu_);
  std::function<void()> onChanged_ GUARDED_BY(mu_);

  Mutex nmu_;
  CondVar ncv_;
  bool pending_ GUARDED_BY(nmu_) = false;
  std::jthread notifier_;
};

}  // namespace ondrel::watchers
