#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "metrics/histogram.h"

namespace ondrel::watcher {

// What the scanner counts of its scans, by watcher and kind (metrics). Scans are few and long:
// one lock per recorded scan.
class ScanStats {
 public:
  struct Entry {
    std::string watcher;  // "none" for scans of no watcher (full scans)
    std::string kind;     // "full", "difference", "rescan"
    uint64_t scans = 0;
    uint64_t added = 0, changed = 0, deleted = 0;  // files reported ("full": all as added)
    metrics::HistogramSnapshot duration;
  };

  void Record(std::string_view watcher, std::string_view kind, int64_t ns, int64_t added,
              int64_t changed, int64_t deleted) EXCLUDES(mu_);
  // Every watcher and kind seen, ordered by watcher, then kind.
  std::vector<Entry> Snapshot() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::map<std::pair<std::string, std::string>, Entry> entries_ GUARDED_BY(mu_);
};

}  // namespace ondrel::watcher
