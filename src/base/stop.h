#pragma once

#include <chrono>
#include <stop_token>

#include "base/mutex.h"

namespace ondrel {

// Sleeps for `d` or until `st` is requested to stop. Returns false when stopped.
inline bool SleepFor(std::stop_token st, std::chrono::nanoseconds d) {
  Mutex m;
  CondVar cv;
  MutexLock lk(m);
  return !cv.wait_for(lk, st, d, [] { return false; }) && !st.stop_requested();
}

// Fixed-rate ticks: Wait() returns at start + k*period for the next k in the future, dropping
// ticks missed while the caller was busy. Returns false once `st` is stopped.
class Ticker {
 public:
  explicit Ticker(std::chrono::nanoseconds period)
      : period_(period), next_(std::chrono::steady_clock::now() + period) {}

  bool Wait(std::stop_token st) {
    auto now = std::chrono::steady_clock::now();
    if (next_ <= now) {
      auto missed = (now - next_) / period_;
      next_ += period_ * (missed + 1);
    }
    Mutex m;
    CondVar cv;
    MutexLock lk(m);
    cv.wait_until(lk, st, next_, [] { return false; });
    if (st.stop_requested()) return false;
    next_ += period_;
    return true;
  }

 private:
  std::chrono::nanoseconds period_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace ondrel
