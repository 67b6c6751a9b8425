#pragma once

// What every connection of one pool shares with the pool's front: the options, the stop
// descriptor and closed flag that Close raises, the spin budget and the batch counters.

#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "redis/pool.h"
#include "redis/spin.h"

namespace ondrel::redis::detail {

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
};

}  // namespace ondrel::redis::detail
