#pragma once

// An event loop as the code outside the HTTP layer sees it: the loop of an I/O thread, on which
// that thread's request coroutines run. Code that does its own I/O (a Redis connection owned by
// the thread) posts work to it and waits there for a descriptor, so a coroutine's I/O needs no
// other thread. The HTTP server installs one per I/O thread.

#include <functional>
#include <memory>

#include "base/wait.h"

namespace ondrel {

class EventLoop : public std::enable_shared_from_this<EventLoop> {
 public:
  virtual ~EventLoop() = default;

  // Runs `fn` on the loop's thread after the work already queued (at the end of this pass).
  // Callable from any thread; false (and `fn` dropped) once the loop has ended.
  virtual bool Post(std::function<void()> fn) = 0;
  // On the loop's thread only. Calls `fn` once on the loop's thread when `fd` is readable (or
  // closed or failed), or writable; one wait per descriptor and direction at a time. The loop
  // never takes the descriptor over.
  virtual void WhenReadable(int fd, std::function<void()> fn) = 0;
  virtual void WhenWritable(int fd, std::function<void()> fn) = 0;
  // On the loop's thread only. Calls `fn` once on the loop's thread at `t`.
  virtual void At(SteadyTime t, std::function<void()> fn) = 0;
  // Drops the waits on `fd` (their callbacks do not run); called before the owner closes it.
  // On the loop's thread, or on any thread once the loop has ended (then it does nothing).
  virtual void Forget(int fd) = 0;
  // Whether the calling thread is the loop's thread.
  virtual bool InLoop() const = 0;
  // Whether the loop has ended (it runs nothing any more).
  virtual bool Ended() const = 0;
};

// The event loop of the thread running the caller; null on plain threads.
EventLoop* CurrentEventLoop();

// Installs `loop` as the current thread's event loop for the scope.
class ScopedEventLoop {
 public:
  explicit ScopedEventLoop(EventLoop* loop);
  ~ScopedEventLoop();
  ScopedEventLoop(const ScopedEventLoop&) = delete;
  ScopedEventLoop& operator=(const ScopedEventLoop&) = delete;

 private:
  EventLoop* prev_;
};

}  // namespace ondrel
