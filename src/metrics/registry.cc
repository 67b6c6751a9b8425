/*
 * Keeps the collectors in a list under one mutex and runs them in turn into a fresh Exposition,
 * whose text is moved out to the caller.
 */
#include "metrics/registry.h"

#include <algorithm>

namespace ondrel::metrics {

Registry::Id Registry::Add(Collector c) {
  MutexLock lk(mu_);
  Id id = next_++;
  collectors_.emplace_back(id, std::move(c));
  return id;
}

void Registry::Remove(Id id) {
  MutexLock lk(mu_);
  std::erase_if(collectors_, [id](const auto& p) { return p.first == id; });
}

std::string Registry::Scrape() const {
  Exposition e;
  MutexLock lk(mu_);
  for (const auto& [id, c] : collectors_) c(e);
  return e.Take();
}

}  // namespace ondrel::metrics
