#pragma once

// Waiting in a test for something that another thread or process brings about.

#include <chrono>
#include <functional>
#include <thread>

namespace ondrel::testing {

// Whether `f` held within `limit`, asked every `every`. The limit only bounds a failing test;
// it is generous for loaded machines.
inline bool Eventually(const std::function<bool()>& f,
                       std::chrono::milliseconds limit = std::chrono::seconds(60),
                       std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace ondrel::testing
