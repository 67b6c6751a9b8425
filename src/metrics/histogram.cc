/*
 * Sorts durations into fixed buckets with atomic counters and copies them out as plain snapshots
 * that can be merged. A Histogram keeps a reference to its bounds, so they must outlive it, as the
 * static tables here do.
 */
#include "metrics/histogram.h"

#include <cmath>

namespace ondrel::metrics {

BucketBounds::BucketBounds(std::initializer_list<double> seconds) : seconds_(seconds) {
  // Rounding matters because the product can land just under a whole number, and truncation would
  // then lower the bound by a nanosecond.
  for (double s : seconds_) ns_.push_back(static_cast<int64_t>(std::llround(s * 1e9)));
}

const BucketBounds& LatencyBounds() {
  static const BucketBounds b{0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                              0.05,    0.1,    0.25,    0.5,    1,     2.5,    5,     10};
  return b;
}

const BucketBounds& LongWorkBounds() {
  static const BucketBounds b{0.001, 0.01, 0.1, 0.5, 1, 5, 10, 30, 60, 300, 600};
  return b;
}

uint64_t HistogramSnapshot::Count() const {
  uint64_t n = 0;
  for (uint64_t c : counts) n += c;
  return n;
}

void HistogramSnapshot::Merge(const HistogramSnapshot& o) {
  // An empty snapshot takes on the size and bounds of `o`, so it can be the start of a sum.
  if (counts.size() < o.counts.size()) counts.resize(o.counts.size());
  for (size_t i = 0; i < o.counts.size(); i++) counts[i] += o.counts[i];
  sum += o.sum;
  if (bounds.empty()) bounds = o.bounds;
}

Histogram::Histogram(const BucketBounds& bounds)
    : bounds_(bounds), counts_(new std::atomic<uint64_t>[bounds.Buckets()]) {
  for (size_t i = 0; i < bounds_.Buckets(); i++) counts_[i].store(0, std::memory_order_relaxed);
}

void Histogram::ObserveNs(int64_t ns) {
  // A negative duration cast to unsigned would add a huge number to the sum.
  if (ns < 0) ns = 0;
  counts_[bounds_.Index(ns)].fetch_add(1, std::memory_order_relaxed);
  sumNs_.fetch_add(static_cast<uint64_t>(ns), std::memory_order_relaxed);
}

HistogramSnapshot Histogram::Snapshot() const {
  HistogramSnapshot s;
  s.bounds = bounds_.Seconds();
  s.counts.resize(bounds_.Buckets());
  // The loads are separate and relaxed, so a snapshot taken during ObserveNs may hold an
  // observation's count without its time, or the reverse.
  for (size_t i = 0; i < s.counts.size(); i++) {
    s.counts[i] = counts_[i].load(std::memory_order_relaxed);
  }
  s.sum = static_cast<double>(sumNs_.load(std::memory_order_relaxed)) / 1e9;
  return s;
}

}  // namespace ondrel::metrics
