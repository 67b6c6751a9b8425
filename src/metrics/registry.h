#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "metrics/exposition.h"

namespace ondrel::metrics {

// The collectors a scrape runs, in the order they were added. Each writes its families into
// the scrape; each must be quick (read counters and short-held state, never wait on Redis or a
// lock held across I/O). A component that comes and goes adds itself when built and removes
// itself before it goes:
//
//   id_ = registry.Add([this](metrics::Exposition& e) { collect(e); });
//   ...
//   registry.Remove(id_);  // waits for a scrape that is running it
//
// Thread-safe. Scrape runs the collectors on the calling thread: call it where a few reads of
// /proc may block (the blocking pool), not on an I/O thread. A scrape holds the registry's lock
// while the collectors run, so Add and Remove must not be called with a lock held that a
// collector takes.
class Registry {
 public:
  using Collector = std::function<void(Exposition&)>;
  using Id = uint64_t;

  Id Add(Collector c) EXCLUDES(mu_);
  // Unknown ids are ignored.
  void Remove(Id id) EXCLUDES(mu_);
  // The whole scrape in the text format.
  std::string Scrape() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::vector<std::pair<Id, Collector>> collectors_ GUARDED_BY(mu_);
  Id next_ GUARDED_BY(mu_) = 1;
};

// The content type of a scrape.
inline constexpr char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace ondrel::metrics
