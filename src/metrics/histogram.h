#pragma once

// Histograms with fixed bucket bounds, in seconds as the exposition format wants them and in
// nanoseconds for finding a bucket without floating point.

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

namespace ondrel::metrics {

// Upper bounds (inclusive, ascending) of the finite buckets; a last bucket takes the rest.
class BucketBounds {
 public:
  BucketBounds(std::initializer_list<double> seconds);

  // The bucket of a value: the first bound not below it, else the last (+Inf) bucket.
  size_t Index(int64_t ns) const {
    size_t i = 0;
    while (i < ns_.size() && ns > ns_[i]) ++i;
    return i;
  }
  // Buckets, the +Inf one included.
  size_t Buckets() const { return ns_.size() + 1; }
  const std::vector<double>& Seconds() const { return seconds_; }

 private:
  std::vector<double> seconds_;
  std::vector<int64_t> ns_;
};

// Bounds of request and command latencies: 50 µs to 10 s.
const BucketBounds& LatencyBounds();
// Bounds of long work (scans, index builds, hashing): 1 ms to 10 min.
const BucketBounds& LongWorkBounds();

// What a scrape reads of one histogram: the count of each bucket (not cumulative, the +Inf
// bucket last) and the sum of the values, in seconds.
struct HistogramSnapshot {
  std::vector<double> bounds;
  std::vector<uint64_t> counts;
  double sum = 0;

  uint64_t Count() const;
  // Adds the counts and sum of `o` (same bounds).
  void Merge(const HistogramSnapshot& o);
};

// A histogram for work that is not on the request path (scans, builds): relaxed atomics on one
// set of counters, shared by every thread.
class Histogram {
 public:
  explicit Histogram(const BucketBounds& bounds);
  void ObserveNs(int64_t ns);
  void Observe(double seconds) { ObserveNs(static_cast<int64_t>(seconds * 1e9)); }
  HistogramSnapshot Snapshot() const;

 private:
  const BucketBounds& bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;
  std::atomic<uint64_t> sumNs_{0};
};

}  // namespace ondrel::metrics
