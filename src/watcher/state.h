#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/wait.h"

namespace ondrel::watcher {

// What is remembered of one file.
struct FileState {
  int64_t Size = 0;
  int64_t MtimeNano = 0;
  std::string MidHash;  // stored, never compared
};

using FileStates = std::unordered_map<std::string, FileState>;

// The remembered files of one watcher, by path key. Every operation takes the lock once.
class WatcherState {
 public:
  void Set(const std::string& key, FileState state) EXCLUDES(mu_);
  void Delete(const std::string& key) EXCLUDES(mu_);
  // A copy of every record; later changes do not show in it.
  FileStates GetAll() const EXCLUDES(mu_);
  void Clear() EXCLUDES(mu_);
  size_t Count() const EXCLUDES(mu_);

  // Held by a difference scan of this watcher for its whole run, so that two scans of one
  // watcher never overlap (they would report the same files twice).
  Mutex& ScanMutex() RETURN_CAPABILITY(scanMu_) { return scanMu_; }

 private:
  mutable SharedMutex mu_ ACQUIRED_AFTER(scanMu_);
  FileStates files_ GUARDED_BY(mu_);
  Mutex scanMu_;
};

// The remembered files of all watchers. A state, once made, stays until the process ends.
class StateRegistry {
 public:
  // The watcher's state, made empty on first use. The reference stays valid.
  WatcherState& GetOrCreate(const std::string& watcherId);
  // Empties the watcher's state if there is one (lock order: registry, then state).
  void Clear(const std::string& watcherId);

 private:
  SharedMutex mu_;
  std::map<std::string, std::unique_ptr<WatcherState>> states_ GUARDED_BY(mu_);
};

}  // namespace ondrel::watcher
