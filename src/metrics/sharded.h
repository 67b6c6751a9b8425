#pragma once

// Counters for the request path: each thread adds to a shard of its own (its own cache lines),
// a scrape adds the shards up. An addition is one relaxed atomic add on memory no other thread
// writes: no lock, no allocation (but a shard's first use by a thread), no lookup.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "metrics/histogram.h"

namespace ondrel::metrics {

class ShardedCounters {
 public:
  // `slots` counters, all zero.
  explicit ShardedCounters(size_t slots);
  ~ShardedCounters();
  ShardedCounters(const ShardedCounters&) = delete;
  ShardedCounters& operator=(const ShardedCounters&) = delete;

  void Add(size_t slot, uint64_t n = 1) { shard()[slot].fetch_add(n, std::memory_order_relaxed); }
  // Adds a value to the histogram whose counters begin at `base` (HistogramSlots(bounds) of
  // them: one per bucket, then the sum in nanoseconds).
  void Observe(size_t base, const BucketBounds& bounds, int64_t ns) {
    if (ns < 0) ns = 0;
    std::atomic<uint64_t>* s = shard();
    s[base + bounds.Index(ns)].fetch_add(1, std::memory_order_relaxed);
    s[base + bounds.Buckets()].fetch_add(static_cast<uint64_t>(ns), std::memory_order_relaxed);
  }

  // Every counter, summed over the shards. Concurrent additions land in this sum or the next.
  std::vector<uint64_t> Sum() const;

  // Threads beyond this many share shards (still exact: the additions are atomic).
  static constexpr size_t kShards = 32;

 private:
  std::atomic<uint64_t>* shard() {
    std::atomic<uint64_t>* s = shards_[ThreadShard()].load(std::memory_order_acquire);
    return s ? s : makeShard();
  }
  std::atomic<uint64_t>* makeShard();
  static size_t ThreadShard();

  const size_t slots_;
  std::array<std::atomic<std::atomic<uint64_t>*>, kShards> shards_{};
};

// The counters one histogram takes in ShardedCounters.
inline size_t HistogramSlots(const BucketBounds& bounds) { return bounds.Buckets() + 1; }
// The histogram beginning at `base` of summed counters.
HistogramSnapshot HistogramAt(const std::vector<uint64_t>& sums, size_t base,
                              const BucketBounds& bounds);

}  // namespace ondrel::metrics
