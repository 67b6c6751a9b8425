#pragma once

// Wake-up descriptors for threads that sleep in poll: an eventfd that one side signals and the
// poller drains, and the ppoll timeout for a steady-clock deadline.

#include <time.h>

#include <chrono>

namespace ondrel {

// A non-blocking, close-on-exec eventfd; -1 when the system refuses one.
int NewEventFd();
// Wakes the poller of an eventfd (none for a negative fd).
void SignalEventFd(int fd);
// Reads a (non-blocking) eventfd until it holds nothing.
void DrainEventFd(int fd);

// The time left until `deadline` as a ppoll timeout: zero once it passed, at most a day (long
// waits loop).
timespec UntilTimespec(std::chrono::steady_clock::time_point deadline);

}  // namespace ondrel
