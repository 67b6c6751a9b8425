#pragma once

// The plain mutex of the service, for short sections that never wait inside, with lock guards
// and condition variables that the thread-safety analysis understands.
//
// Rule: a coroutine never blocks its thread. In debug and sanitizer builds this is checked: a
// condition-variable wait from inside a coroutine asserts, and so does any wait through Event
// (which suspends the coroutine) while the coroutine holds a Mutex (another coroutine of the
// same thread that wants it would block the thread for good).

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <stop_token>

#include "base/thread_annotations.h"

namespace ondrel {

namespace lockcheck {
#ifndef NDEBUG
// Plain Mutexes the current thread holds.
inline thread_local int t_held = 0;
inline void Acquired() { ++t_held; }
inline void Released() { --t_held; }
inline int Held() { return t_held; }
// Whether the current thread runs a coroutine (base/wait.cc).
bool InCoroutine();
// Asserts that a blocking condition-variable wait is not made from inside a coroutine.
inline void CheckBlockingWait() { assert(!InCoroutine() && "blocking wait inside a coroutine"); }
#else
inline void Acquired() {}
inline void Released() {}
inline int Held() { return 0; }
inline void CheckBlockingWait() {}
#endif
}  // namespace lockcheck

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() {
    mu_.lock();
    lockcheck::Acquired();
  }
  bool try_lock() TRY_ACQUIRE(true) {
    if (!mu_.try_lock()) return false;
    lockcheck::Acquired();
    return true;
  }
  void unlock() RELEASE() {
    lockcheck::Released();
    mu_.unlock();
  }
  // For the analysis: the caller holds it (checked only by the analysis).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

// The held lock of a MutexLock as a std::unique_lock, for a std::condition_variable wait in the
// waiting primitives themselves (base/wait.cc), where condition_variable_any would cost a lock
// more per wait and wake. Hands the lock back, still held, at the end of its scope.
class NativeLock {
 public:
  explicit NativeLock(Mutex& mu) : ul_(mu.native(), std::adopt_lock) {}
  ~NativeLock() { (void)ul_.release(); }
  NativeLock(const NativeLock&) = delete;
  NativeLock& operator=(const NativeLock&) = delete;
  std::unique_lock<std::mutex>& get() { return ul_; }

 private:
  std::unique_lock<std::mutex> ul_;
};

// Holds a Mutex for its scope; may be released and taken again (Unlock/Lock), and is what the
// condition variables below wait with.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  void Unlock() RELEASE() {
    held_ = false;
    mu_.unlock();
  }
  // BasicLockable, for std::condition_variable_any.
  void lock() ACQUIRE() { Lock(); }
  void unlock() RELEASE() { Unlock(); }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A reader/writer lock for short sections that never wait inside (many readers copy from one
// buffer at once, a writer takes it alone for the moment of a change). It is a plain lock for the
// rule above: a coroutine holding it, shared or not, must not wait through Event.
class CAPABILITY("mutex") RwMutex {
 public:
  RwMutex() = default;
  RwMutex(const RwMutex&) = delete;
  RwMutex& operator=(const RwMutex&) = delete;

  void lock() ACQUIRE() {
    mu_.lock();
    lockcheck::Acquired();
  }
  void unlock() RELEASE() {
    lockcheck::Released();
    mu_.unlock();
  }
  void lock_shared() ACQUIRE_SHARED() {
    mu_.lock_shared();
    lockcheck::Acquired();
  }
  void unlock_shared() RELEASE_SHARED() {
    lockcheck::Released();
    mu_.unlock_shared();
  }

 private:
  std::shared_mutex mu_;
};

// Holds an RwMutex exclusively for its scope.
class SCOPED_CAPABILITY RwMutexLock {
 public:
  explicit RwMutexLock(RwMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~RwMutexLock() RELEASE() { mu_.unlock(); }
  RwMutexLock(const RwMutexLock&) = delete;
  RwMutexLock& operator=(const RwMutexLock&) = delete;

 private:
  RwMutex& mu_;
};

// Holds an RwMutex shared for its scope.
class SCOPED_CAPABILITY RwMutexSharedLock {
 public:
  explicit RwMutexSharedLock(RwMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~RwMutexSharedLock() RELEASE() { mu_.unlock_shared(); }
  RwMutexSharedLock(const RwMutexSharedLock&) = delete;
  RwMutexSharedLock& operator=(const RwMutexSharedLock&) = delete;

 private:
  RwMutex& mu_;
};

// A condition variable over Mutex. Waits release the lock while they wait, as std's do. Never
// waited on from inside a coroutine (asserted in debug builds): coroutines wait through Event.
class CondVar {
 public:
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  void wait(MutexLock& l) {
    lockcheck::CheckBlockingWait();
    cv_.wait(l);
  }
  template <class Pred>
  void wait(MutexLock& l, Pred pred) {
    lockcheck::CheckBlockingWait();
    cv_.wait(l, std::move(pred));
  }
  template <class Clock, class Dur>
  std::cv_status wait_until(MutexLock& l, const std::chrono::time_point<Clock, Dur>& t) {
    lockcheck::CheckBlockingWait();
    return cv_.wait_until(l, t);
  }
  template <class Clock, class Dur, class Pred>
  bool wait_until(MutexLock& l, const std::chrono::time_point<Clock, Dur>& t, Pred pred) {
    lockcheck::CheckBlockingWait();
    return cv_.wait_until(l, t, std::move(pred));
  }
  template <class Rep, class Per, class Pred>
  bool wait_for(MutexLock& l, const std::chrono::duration<Rep, Per>& d, Pred pred) {
    lockcheck::CheckBlockingWait();
    return cv_.wait_for(l, d, std::move(pred));
  }
  // Stop-aware waits: return (with the predicate's value) once `st` is stopped.
  template <class Pred>
  bool wait(MutexLock& l, std::stop_token st, Pred pred) {
    lockcheck::CheckBlockingWait();
    return cv_.wait(l, st, std::move(pred));
  }
  template <class Clock, class Dur, class Pred>
  bool wait_until(MutexLock& l, std::stop_token st, const std::chrono::time_point<Clock, Dur>& t,
                  Pred pred) {
    lockcheck::CheckBlockingWait();
    return cv_.wait_until(l, st, t, std::move(pred));
  }
  template <class Rep, class Per, class Pred>
  bool wait_for(MutexLock& l, std::stop_token st, const std::chrono::duration<Rep, Per>& d,
                Pred pred) {
    lockcheck::CheckBlockingWait();
    return cv_.wait_for(l, st, d, std::move(pred));
  }

 private:
  // _any: it waits with MutexLock and takes stop tokens.
  std::condition_variable_any cv_;
};

}  // namespace ondrel
