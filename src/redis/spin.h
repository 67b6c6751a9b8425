#pragma once

// The pool's one place for spinning: how long a connection thread may spin for what it waits
// for, and the budget of threads that may spin at once (tied to the cores this process may use).

#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace ondrel::redis::detail {

using Nanos = std::chrono::nanoseconds;

// A connection thread spins at most this long for a reply, or for the next batch, before it
// sleeps in poll. Replies on loopback come within tens of microseconds; a sleep and wake-up
// costs about as much again on each side.
inline constexpr Nanos kReplySpin = std::chrono::microseconds(200);
inline constexpr Nanos kIdleSpin = std::chrono::microseconds(100);

// Exponentially weighted moving average with weight 1/4 for the new sample, capped so that one
// long outlier (or a long idle period) is forgotten after a few short samples.
int64_t Ewma(int64_t avg, Nanos sample);

// How long to spin for an event that usually comes after `avg`: not at all when that is beyond
// three quarters of `window` (the spin would mostly time out), else up to twice the usual time
// (replies vary), within the window.
Nanos SpinFor(int64_t avg, Nanos window);

// How many threads of one pool may spin at once. Thread-safe.
class SpinBudget {
 public:
  // `configured` as Options::spinners (-1: DefaultSpinners()).
  explicit SpinBudget(int configured);

  bool enabled() const { return limit_ > 0; }

  // Calls `done()` until it returns true, yielding the core between calls, for at most `window`
  // and only while the budget has room for one more spinner. Returns whether `done()` returned
  // true; false at once for an empty window.
  template <class Done>
  bool Spin(Nanos window, Done&& done) {
    if (limit_ <= 0 || window.count() <= 0) return false;
    bool over = false;
    if (spinners_.fetch_add(1, std::memory_order_relaxed) < limit_) {
      auto until = std::chrono::steady_clock::now() + window;
      while (!over && std::chrono::steady_clock::now() < until) {
        if (done()) {
          over = true;
        } else {
          ::sched_yield();
        }
      }
    }
    spinners_.fetch_sub(1, std::memory_order_relaxed);
    return over;
  }

 private:
  const int limit_;
  std::atomic<int> spinners_{0};
};

}  // namespace ondrel::redis::detail
