/*
 * Wakes sleeping pollers through an eventfd's counter and turns their deadlines into relative
 * timeouts.
 */
#include "base/eventfd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace ondrel {

int NewEventFd() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void SignalEventFd(int fd) {
  uint64_t one = 1;
  // The result can be dropped: a write refused because the counter is full leaves the descriptor
  // readable anyway.
  if (fd >= 0) (void)!::write(fd, &one, sizeof one);
}

void DrainEventFd(int fd) {
  uint64_t v;
  // The first read resets the counter; the next fails with EAGAIN and ends the loop, so a blocking
  // descriptor would hang here.
  while (::read(fd, &v, sizeof v) > 0) {
  }
}

timespec UntilTimespec(std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  auto d = deadline - Clock::now();
  if (d <= Clock::duration::zero()) return {0, 0};
  // Long waits are cut into pieces of at most a day; callers loop.
  d = std::min<Clock::duration>(d, std::chrono::hours(24));
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

}  // namespace ondrel
