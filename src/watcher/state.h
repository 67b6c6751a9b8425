#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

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
  void Set(const std::string& key, FileState state);
  void Delete(const std::string& key);
  // A copy of every record; later changes do not show in it.
  FileStates GetAll() const;
  void Clear();
  size_t Count() const;

  // Held by a difference scan of this watcher for its whole run, so that two scans of one
  // watcher never overlap (they would report the same files twice).
  std::mutex& scanMutex() { return scanMu_; }

 private:
  mutable std::shared_mutex mu_;
  FileStates files_;
  std::mutex scanMu_;
};

// The remembered files of all watchers. A state, once made, stays until the process ends.
class StateRegistry {
 public:
  // The watcher's state, made empty on first use. The reference stays valid.
  WatcherState& GetOrCreate(const std::string& watcherId);
  // Empties the watcher's state if there is one (lock order: registry, then state).
  void Clear(const std::string& watcherId);

 private:
  std::shared_mutex mu_;
  std::map<std::string, std::unique_ptr<WatcherState>> states_;
};

}  // namespace ondrel::watcher
