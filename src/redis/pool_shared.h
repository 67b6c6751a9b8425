#pragma once

// What every connection of one pool shares with the pool's front: the options, the stop
// descriptor and closed flag that Close raises, the spin budget and the batch counters.

#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "metrics/histogram.h"
#include "metrics/sharded.h"
#include "redis/pool.h"
#include "redis/spin.h"

namespace ondrel::redis::detail {

// The slots of PoolShared::counters; the latency histogram follows them.
enum PoolCounter : size_t {
  kCommands,         // commands sent (or refused before sending)
  kCommandsEnded,    // commands answered, or failed with their call or submit
  kCalls,            // waits for replies begun (a call or a pipeline)
  kCallsEnded,       // waits for replies ended
  kTransportErrors,  // calls and submits failed as a whole (timeouts included)
  kReplyErrors,      // error replies
  kPoolCounters,
};

struct PoolShared {
  PoolShared(Options o, int stop) : opts(std::move(o)), stopFd(stop), spin(opts.spinners) {}
  ~PoolShared() {
    if (stopFd >= 0) ::close(stopFd);
  }
  PoolShared(const PoolShared&) = delete;
  PoolShared& operator=(const PoolShared&) = delete;

  const Options opts;
  const int stopFd;  // eventfd: written once by Close and never drained, so it stays readable
  std::atomic<bool> closed{false};
  SpinBudget spin;
  std::atomic<uint64_t> loopBatches{0};
  std::atomic<uint64_t> threadedBatches{0};
  std::atomic<uint64_t> connects{0}, connectFailures{0};  // dials that succeeded, failed
  // Commands, calls, their outcome and latency, counted by each calling thread (PoolCounter).
  metrics::ShardedCounters counters{kPoolCounters +
                                    metrics::HistogramSlots(metrics::LatencyBounds())};
};

}  // namespace ondrel::redis::detail
