#include "redis/spin.h"

#include <algorithm>

#include "base/cores.h"
#include "redis/pool.h"

namespace ondrel::redis {

int DefaultSpinners() {
  int cores = UsableCores();
  return cores < 16 ? 0 : cores / 16;
}

namespace detail {

int64_t Ewma(int64_t avg, Nanos sample) {
  constexpr int64_t kCap = std::chrono::nanoseconds(std::chrono::milliseconds(10)).count();
  int64_t x = std::min<int64_t>(sample.count(), kCap);
  return avg + (x - avg) / 4;
}

Nanos SpinFor(int64_t avg, Nanos window) {
  if (4 * avg > 3 * window.count()) return Nanos(0);
  return std::min(window, Nanos(2 * avg + 20'000));
}

// A spin takes a core from the server and the other threads while it lasts. Measured (bench/
// storage.cc): pinned to 2 cores, spinning raised the CPU time per command at paced rates; on
// 15 cores even one spinning connection thread cost throughput at saturation (about 10%) and
// 1.1x to 1.2x the CPU time per command at 1 000 to 20 000 commands a second.
SpinBudget::SpinBudget(int configured) : limit_(configured >= 0 ? configured : DefaultSpinners()) {}

}  // namespace detail
}  // namespace ondrel::redis
