/*
 * Sums up finished scans in one entry per watcher and kind, and copies the entries out under the
 * same lock, so a snapshot never shows a half-recorded scan.
 */
#include "watcher/scan_stats.h"

namespace ondrel::watcher {

void ScanStats::Record(std::string_view watcher, std::string_view kind, int64_t ns, int64_t added,
                       int64_t changed, int64_t deleted) {
  const metrics::BucketBounds& b = metrics::LongWorkBounds();
  MutexLock lk(mu_);
  auto [it, fresh] = entries_.try_emplace({std::string(watcher), std::string(kind)});
  Entry& e = it->second;
  // The buckets must be sized before the first count goes into them below.
  if (fresh) {
    e.watcher = watcher;
    e.kind = kind;
    e.duration.bounds = b.Seconds();
    e.duration.counts.assign(b.Buckets(), 0);
  }
  e.scans++;
  e.added += static_cast<uint64_t>(added);
  e.changed += static_cast<uint64_t>(changed);
  e.deleted += static_cast<uint64_t>(deleted);
  e.duration.counts[b.Index(ns)]++;
  // The sum is kept in seconds: 2500000000 ns adds 2.5.
  e.duration.sum += static_cast<double>(ns) / 1e9;
}

std::vector<ScanStats::Entry> ScanStats::Snapshot() const {
  MutexLock lk(mu_);
  std::vector<Entry> out;
  for (const auto& [key, e] : entries_) out.push_back(e);
  return out;
}

}  // namespace ondrel::watcher
