/*
 * Holds the remembered files in memory behind two levels of locks: the registry's guards the map
 * of watchers, each state's guards its own files.
 */
#include "watcher/state.h"

#include <utility>

namespace ondrel::watcher {

void WatcherState::Set(const std::string& key, FileState state) {
  WriterLock lk(mu_);
  files_[key] = std::move(state);
}

void WatcherState::Delete(const std::string& key) {
  WriterLock lk(mu_);
  files_.erase(key);
}

FileStates WatcherState::GetAll() const {
  ReaderLock lk(mu_);
  return files_;
}

void WatcherState::Clear() {
  WriterLock lk(mu_);
  // The swap also releases the table's buckets, which clear() may keep.
  FileStates().swap(files_);
}

size_t WatcherState::Count() const {
  ReaderLock lk(mu_);
  return files_.size();
}

WatcherState& StateRegistry::GetOrCreate(const std::string& watcherId) {
  WriterLock lk(mu_);
  auto& s = states_[watcherId];
  if (!s) s = std::make_unique<WatcherState>();
  return *s;
}

void StateRegistry::Clear(const std::string& watcherId) {
  WriterLock lk(mu_);
  auto it = states_.find(watcherId);
  // Emptied in place, not erased, because callers keep references from GetOrCreate.
  if (it != states_.end()) it->second->Clear();
}

}  // namespace ondrel::watcher
