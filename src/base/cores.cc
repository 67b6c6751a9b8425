/*
 * Derives the I/O thread count from the cores the scheduler allows.
 */
#include "base/cores.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace ondrel {

int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// Halving rounds down: 7 cores give 3 threads, 1 gives 2, 32 give 8.
int IoThreads() { return std::clamp(UsableCores() / 2, 2, 8); }

}  // namespace ondrel
