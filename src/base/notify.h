#pragma once

// The service manager's notification protocol: one datagram per state change to the unix socket
// that NOTIFY_SOCKET names (a path, or an abstract name written with a leading "@"). Without
// NOTIFY_SOCKET every call does nothing, so the service runs the same outside a manager.
//
// The watchdog: when WATCHDOG_USEC is set (and WATCHDOG_PID, if set, is this process), a thread
// sends "WATCHDOG=1" every WATCHDOG_USEC/2, but only while every event loop attached to it runs:
// each round it posts a beat to every loop and sends only when each ran the beat of the round
// before. A wedged loop stops the messages, and the manager restarts the service.

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "base/component.h"
#include "base/event_loop.h"

namespace ondrel::notify {

// Sends `state` (lines such as "READY=1"); false when there is no socket or the send failed.
bool Send(std::string_view state);

// WATCHDOG_USEC as a duration, when the watchdog is asked for this process.
std::optional<std::chrono::microseconds> WatchdogInterval();

// Attaches an event loop (an I/O thread's, as it starts): from now on the watchdog's messages
// wait for it while it runs; a loop that has ended is left out. Does nothing when the watchdog
// is off.
void AttachLoop(EventLoop& loop);

// The thread that sends "WATCHDOG=1". Start does nothing when the watchdog is off.
class Watchdog final : public Component {
 public:
  Watchdog() = default;
  ~Watchdog() override { Stop(); }
  Error Start() override;
  void Stop() override;

 private:
  std::jthread thread_;
};

}  // namespace ondrel::notify
