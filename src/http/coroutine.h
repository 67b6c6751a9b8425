#pragma once

// The request coroutine: a connection's code runs as a stackful coroutine on one I/O thread,
// and every wait in it (socket readiness with a deadline, an Event through the Suspension
// interface) yields to the thread's event loop instead of blocking it. Internal to src/http.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "base/wait.h"
#include "json/depth.h"

namespace ondrel::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Stack of each request coroutine, with a guard page below it: a thread's default size, since
// handlers were written for one, and the size the JSON reader's depth limit is derived from
// (json/depth.h). Only the pages a request touches become resident.
constexpr size_t kCoroutineStack = json::kReaderStack;

// The stack allocator of request coroutines. In the sanitizer build it clears the shadow of a
// stack when it hands it out and when it takes it back: stack mappings come back at the same
// addresses, and the poisoning of a finished coroutine's frames (its last frames never return)
// would otherwise read as overflows in the next coroutine there.
class CoroutineStack {
 public:
  boost::context::stack_context allocate();
  void deallocate(boost::context::stack_context& sc) noexcept;

 private:
  boost::context::protected_fixedsize_stack inner_{kCoroutineStack};
};

// Created by the coroutine at its start and alive until it ends. While the coroutine runs it
// is the thread's current Suspension (so an Event wait inside a handler suspends it); while it
// waits, it is not, so other coroutines of the thread install their own.
class Coroutine final : public Suspension {
 public:
  Coroutine(asio::io_context& ctx, asio::yield_context yield);
  ~Coroutine() override;
  Coroutine(const Coroutine&) = delete;
  Coroutine& operator=(const Coroutine&) = delete;

  // Suspension: called by Event (Suspend by this coroutine only; Wake from anywhere).
  void Suspend(SteadyTime deadline) override;
  void Wake() override;

  // Waits until `sock` is ready for `type` or `deadline` passes. False on the deadline
  // (TimedOut() then tells) or when the socket was cancelled or closed meanwhile.
  bool WaitSocket(tcp::socket& sock, tcp::socket::wait_type type, SteadyTime deadline);
  // Reads what `sock` has (waiting for it until `deadline`): bytes read, or 0 with `ec` set
  // (end of stream, an error, or operation_aborted on the deadline: TimedOut() then tells).
  // Asio tries the read at once, unless the previous read came back short: the socket was
  // drained then, and the read waits for its next readiness edge. An end of stream that came
  // with the last bytes of that short read makes no further edge: the caller must know of it
  // (Stream does) and not wait for one.
  size_t ReadSome(tcp::socket& sock, char* p, size_t n, SteadyTime deadline,
                  boost::system::error_code& ec);
  bool TimedOut() const { return lastTimedOut_; }

  // Lets the loop run other work once (a coroutine that served many pipelined requests in a
  // row gives the others a turn).
  void YieldOnce();

  asio::io_context& context() { return ctx_; }

 private:
  struct State;
  void Enter();
  void Leave();
  void ArmWatch(SteadyTime deadline);
  // Resumes the coroutine suspended in Suspend (none: nothing), from the loop.
  void resumeWait();

  asio::io_context& ctx_;
  asio::yield_context yield_;
  std::shared_ptr<State> st_;
  std::optional<ScopedSuspension> scope_;
  // Suspend's wait: the coroutine's own completion handler, invoked once (by a Wake, posted to
  // the loop, or by the watchdog at the deadline) from the loop, outside the coroutine.
  using ResumeHandler = asio::async_result<asio::yield_context, void()>::handler_type;
  std::optional<ResumeHandler> resume_;
  bool suspendWatch_ = false;  // the watchdog ends Suspend's wait at its deadline
  // The watchdog of socket waits and Suspend: one timer re-armed only when a wait's deadline is
  // earlier than the armed one, so most waits cost no timer operation.
  asio::steady_timer watch_;
  tcp::socket* watchSock_ = nullptr;  // the socket being waited for
  SteadyTime watchDeadline_{};
  SteadyTime watchAt_{};
  bool watchArmed_ = false;
  bool watchTimedOut_ = false;
  uint64_t watchGen_ = 0;
  bool lastTimedOut_ = false;
};

// The event loop of the I/O thread running the caller; null on other threads. Code that wants
// to do its I/O on the caller's own loop (a Redis connection owned by the thread) starts there.
asio::io_context* CurrentIoContext();

}  // namespace ondrel::http
