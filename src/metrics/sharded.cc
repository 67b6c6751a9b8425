/*
 * Allocates, publishes, sums and frees the counter shards. A shard is made by the first addition
 * that finds its pointer null, is published with one compare-and-swap, and then stays in place
 * until the destructor, so adders and Sum use the pointer without a lock. HistogramAt cuts one
 * histogram out of the vector that Sum returns.
 */
#include "metrics/sharded.h"

#include <new>

namespace ondrel::metrics {
namespace {

constexpr size_t kLine = 64;
constexpr size_t kPerLine = kLine / sizeof(std::atomic<uint64_t>);

std::atomic<size_t> g_nextThread{0};

// Rounds up to whole cache lines: with 8-byte atomics kPerLine is 8, so 9 slots give (9 + 7) / 8 *
// 8 = 16.
size_t Rounded(size_t slots) { return (slots + kPerLine - 1) / kPerLine * kPerLine; }

void FreeShard(std::atomic<uint64_t>* s, size_t slots) {
  for (size_t i = 0; i < Rounded(slots); i++) s[i].~atomic();
  ::operator delete(s, std::align_val_t(kLine));
}

}  // namespace

ShardedCounters::ShardedCounters(size_t slots) : slots_(slots == 0 ? 1 : slots) {}

ShardedCounters::~ShardedCounters() {
  for (auto& p : shards_) {
    if (auto* s = p.load(std::memory_order_acquire)) FreeShard(s, slots_);
  }
}

size_t ShardedCounters::ThreadShard() {
  // Numbered once per thread and shared by all ShardedCounters objects; index 32 wraps round to
  // shard 0.
  thread_local const size_t index = g_nextThread.fetch_add(1, std::memory_order_relaxed);
  return index % kShards;
}

std::atomic<uint64_t>* ShardedCounters::makeShard() {
  // Whole cache lines, so that no other shard (or other data) shares the last one.
  const size_t n = Rounded(slots_);
  void* mem = ::operator new(n * sizeof(std::atomic<uint64_t>), std::align_val_t(kLine));
  auto* s = static_cast<std::atomic<uint64_t>*>(mem);
  for (size_t i = 0; i < n; i++) new (&s[i]) std::atomic<uint64_t>(0);
  std::atomic<uint64_t>* expected = nullptr;
  auto& slot = shards_[ThreadShard()];
  if (slot.compare_exchange_strong(expected, s, std::memory_order_acq_rel)) return s;
  FreeShard(s, slots_);  // another thread of the same shard was first
  // The failed exchange has put the winner's pointer into expected, with acquire order, so its
  // zeroed counters are visible here.
  return expected;
}

std::vector<uint64_t> ShardedCounters::Sum() const {
  std::vector<uint64_t> out(slots_, 0);
  for (const auto& p : shards_) {
    const auto* s = p.load(std::memory_order_acquire);
    if (!s) continue;
    for (size_t i = 0; i < slots_; i++) out[i] += s[i].load(std::memory_order_relaxed);
  }
  return out;
}

HistogramSnapshot HistogramAt(const std::vector<uint64_t>& sums, size_t base,
                              const BucketBounds& bounds) {
  HistogramSnapshot h;
  h.bounds = bounds.Seconds();
  h.counts.assign(sums.begin() + static_cast<ptrdiff_t>(base),
                  sums.begin() + static_cast<ptrdiff_t>(base + bounds.Buckets()));
  h.sum = static_cast<double>(sums[base + bounds.Buckets()]) / 1e9;
  return h;
}

}  // namespace ondrel::metrics
