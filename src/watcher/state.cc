/*
 * Keeps the remembered files of each watcher in memory, with one lock for the registry and one
 * inside each state.
 */
#include "watcher/state.h"

#include <utility>

namespace ondrel::watcher {

void WatcherState::Set(const std::string& key, FileState state) {
  std::unique_lock lk(mu_);
  files_[key] = std::move(state);
}

void WatcherState::Delete(const std::string& key) {
  std::unique_lock lk(mu_);
  files_.erase(key);
}

FileStates WatcherState::GetAll() const {
  std::shared_lock lk(mu_);
  return files_;
}

void WatcherState::Clear() {
  std::unique_lock lk(mu_);
  // Swapping with a temporary also releases the table's memory, which clear() may keep.
  FileStates().swap(files_);
}

size_t WatcherState::Count() const {
  std::shared_lock lk(mu_);
  return files_.size();
}

WatcherState& StateRegistry::GetOrCreate(const std::string& watcherId) {
  std::unique_lock lk(mu_);
  auto& s = states_[watcherId];
  if (!s) s = std::make_unique<WatcherState>();
  return *s;
}

void StateRegistry::Clear(const std::string& watcherId) {
  std::unique_lock lk(mu_);
  auto it = states_.find(watcherId);
  // Emptied in place, not erased, because references from GetOrCreate() must stay valid.
  if (it != states_.end()) it->second->Clear();
}

}  // namespace ondrel::watcher
