#pragma once

// The one waiting primitive of the service. Code that waits (for a Redis reply, for a lock, for
// a request body) waits through an Event; the Event blocks a plain thread on a condition
// variable, or, when called from inside a coroutine, suspends that coroutine through the
// Suspension its runtime installed for the current thread. Callers cannot tell the difference.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace ondrel {

using SteadyTime = std::chrono::steady_clock::time_point;
constexpr SteadyTime kNoDeadline = SteadyTime::max();

// What a coroutine runtime offers to the Event: a way to suspend the coroutine that is running
// on this thread and a way to resume it from any thread.
//
// Contract for implementations:
// - Suspend(deadline) is called only by the coroutine itself. It returns after Wake() was called
//   (at any time since the previous Suspend returned, including before this call) or once the
//   deadline has passed. Spurious returns are allowed; callers re-check their condition.
// - Wake() may be called from any thread, any number of times, also concurrently with Suspend
//   and after the waited-for Event is gone. Implementations that post to an executor keep the
//   state they touch alive for such late calls (hold it by shared_ptr).
class Suspension {
 public:
  virtual ~Suspension() = default;
  virtual void Suspend(SteadyTime deadline) = 0;
  virtual void Wake() = 0;
};

// The Suspension of the coroutine running on this thread; null on plain threads.
Suspension* CurrentSuspension();

// Installs `s` as the current thread's Suspension for the scope (the coroutine runtime does this
// while a coroutine runs); restores the previous one afterwards.
class ScopedSuspension {
 public:
  explicit ScopedSuspension(Suspension* s);
  ~ScopedSuspension();
  ScopedSuspension(const ScopedSuspension&) = delete;
  ScopedSuspension& operator=(const ScopedSuspension&) = delete;

 private:
  Suspension* prev_;
};

// A one-shot event: one side sets it, one waiter (thread or coroutine) waits for it. Set may be
// called from any thread, any number of times. The Event must outlive every call of Set; a
// waiter may destroy it as soon as its wait returned true.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  bool IsSet() const;
  // Waits until the event is set or `deadline` passes. Returns whether it is set.
  bool WaitUntil(SteadyTime deadline);
  // As above, also returning (false unless set) once `st` is stopped.
  bool WaitUntil(SteadyTime deadline, std::stop_token st);
  bool Wait() { return WaitUntil(kNoDeadline); }

 private:
  bool wait(SteadyTime deadline, const std::stop_token* st);

  mutable Mutex mu_;
  std::condition_variable cv_;  // plain threads wait on it (with NativeLock)
  bool set_ GUARDED_BY(mu_) = false;
  Suspension* waiter_ GUARDED_BY(mu_) = nullptr;  // a suspended coroutine waiting
};

// A reader/writer lock that prefers writers and may be held across waits: its waiters wait
// through Event, so a coroutine that waits for it frees its thread (and the holder, perhaps a
// coroutine on the same thread, can go on). Grants are first come, first served: a reader that
// arrives while a writer waits queues behind that writer, so a writer never starves under a
// steady stream of readers. Not recursive: a holder must not take it again (a shared holder
// taking it shared again deadlocks as soon as a writer waits between the two).
class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { (void)try_lock_until(kNoDeadline); }
  void lock_shared() ACQUIRE_SHARED() { (void)try_lock_shared_until(kNoDeadline); }
  bool try_lock() TRY_ACQUIRE(true);
  bool try_lock_shared() TRY_ACQUIRE_SHARED(true);
  // Give up at `deadline`; false when the lock was not acquired.
  bool try_lock_until(SteadyTime deadline) TRY_ACQUIRE(true);
  bool try_lock_shared_until(SteadyTime deadline) TRY_ACQUIRE_SHARED(true);
  void unlock() RELEASE();
  void unlock_shared() RELEASE_SHARED();
  // For the analysis: the caller holds it.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}
  void AssertReaderHeld() const ONDREL_TSA(assert_shared_capability(this)) {}

 private:
  struct Waiter;
  bool acquire(bool exclusive, SteadyTime deadline);
  // Grants the lock to the waiters at the head of the queue that can have it now.
  void grantLocked() REQUIRES(mu_);

  Mutex mu_;
  int readers_ GUARDED_BY(mu_) = 0;
  bool writer_ GUARDED_BY(mu_) = false;
  Waiter* head_ GUARDED_BY(mu_) = nullptr;  // FIFO of waiters
  Waiter* tail_ GUARDED_BY(mu_) = nullptr;
};

// Scoped holds of a SharedMutex, exclusive and shared. `owns()` is false when a deadline passed.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  WriterLock(SharedMutex& mu, SteadyTime deadline) ACQUIRE(mu)
      : mu_(mu), owns_(mu.try_lock_until(deadline)) {}
  ~WriterLock() RELEASE() {
    if (owns_) mu_.unlock();
  }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  bool owns() const { return owns_; }

 private:
  SharedMutex& mu_;
  bool owns_ = true;
};

class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ReaderLock(SharedMutex& mu, SteadyTime deadline) ACQUIRE_SHARED(mu)
      : mu_(mu), owns_(mu.try_lock_shared_until(deadline)) {}
  ~ReaderLock() RELEASE() {
    if (owns_) mu_.unlock_shared();
  }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;
  bool owns() const { return owns_; }

 private:
  SharedMutex& mu_;
  bool owns_ = true;
};

}  // namespace ondrel
