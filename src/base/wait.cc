#include "base/wait.h"

#include <cassert>

#include "base/mutex.h"

namespace ondrel {

namespace {
thread_local Suspension* t_current = nullptr;
}  // namespace

Suspension* CurrentSuspension() { return t_current; }

#ifndef NDEBUG
bool lockcheck::InCoroutine() { return t_current != nullptr; }
#endif

ScopedSuspension::ScopedSuspension(Suspension* s) : prev_(t_current) { t_current = s; }
ScopedSuspension::~ScopedSuspension() { t_current = prev_; }

void Event::Set() {
  MutexLock l(mu_);
  if (set_) return;
  set_ = true;
  // Woken under the lock: once the waiter sees set_ it may destroy the Event, and it can only
  // look after this unlock.
  if (waiter_ != nullptr) waiter_->Wake();
  cv_.notify_one();
}

bool Event::IsSet() const {
  MutexLock l(mu_);
  return set_;
}

bool Event::WaitUntil(SteadyTime deadline) { return wait(deadline, nullptr); }

bool Event::WaitUntil(SteadyTime deadline, std::stop_token st) { return wait(deadline, &st); }

bool Event::wait(SteadyTime deadline, const std::stop_token* st) {
  Suspension* s = CurrentSuspension();
  // A coroutine that suspends while it holds a plain Mutex blocks every other coroutine of its
  // thread that wants it, and with them the one that would release it.
  assert((s == nullptr || lockcheck::Held() == 0) &&
         "Event wait inside a coroutine that holds a Mutex");
  if (s == nullptr && st != nullptr) {
    // A stop request wakes the waiter through the same condition variable. Registered before
    // mu_ is taken: on a token that is already stopped the callback runs right here and takes
    // mu_ itself.
    std::stop_callback wake(*st, [this] {
      MutexLock g(mu_);
      cv_.notify_all();
    });
    MutexLock l(mu_);
    NativeLock n(mu_);
    while (!set_ && !st->stop_requested()) {
      if (deadline == kNoDeadline) {
        cv_.wait(n.get());
      } else if (cv_.wait_until(n.get(), deadline) == std::cv_status::timeout) {
        break;
      }
    }
    return set_;
  }
  MutexLock l(mu_);
  if (s == nullptr) {
    NativeLock n(mu_);
    // The analysis cannot see that the predicate runs with mu_ held.
    if (deadline == kNoDeadline) {
      cv_.wait(n.get(), [&]() NO_THREAD_SAFETY_ANALYSIS { return set_; });
    } else {
      cv_.wait_until(n.get(), deadline, [&]() NO_THREAD_SAFETY_ANALYSIS { return set_; });
    }
    return set_;
  }

  std::optional<std::stop_callback<std::function<void()>>> wake;
  if (st != nullptr) {
    wake.emplace(*st, std::function<void()>([s] { s->Wake(); }));
  }
  while (!set_) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (st != nullptr && st->stop_requested()) break;
    waiter_ = s;
    l.Unlock();
    s->Suspend(deadline);
    l.Lock();
    waiter_ = nullptr;
  }
  return set_;
}

// --- SharedMutex -------------------------------------------------------------------------------

struct SharedMutex::Waiter {
  bool exclusive = false;
  bool granted = false;  // guarded by the lock's mu_ (a field of another object)
  Waiter* next = nullptr;
  Waiter* prev = nullptr;
  Event ready;
};

bool SharedMutex::try_lock() {
  MutexLock l(mu_);
  if (writer_ || readers_ > 0 || head_ != nullptr) return false;
  writer_ = true;
  return true;
}

bool SharedMutex::try_lock_shared() {
  MutexLock l(mu_);
  if (writer_ || head_ != nullptr) return false;
  readers_++;
  return true;
}

bool SharedMutex::try_lock_until(SteadyTime deadline) { return acquire(true, deadline); }

bool SharedMutex::try_lock_shared_until(SteadyTime deadline) { return acquire(false, deadline); }

bool SharedMutex::acquire(bool exclusive, SteadyTime deadline) {
  Waiter w;
  {
    MutexLock l(mu_);
    // Only when nobody queues: a newcomer never overtakes a waiter.
    if (head_ == nullptr && !writer_ && (exclusive ? readers_ == 0 : true)) {
      if (exclusive) {
        writer_ = true;
      } else {
        readers_++;
      }
      return true;
    }
    w.exclusive = exclusive;
    w.prev = tail_;
    if (tail_ != nullptr) {
      tail_->next = &w;
    } else {
      head_ = &w;
    }
    tail_ = &w;
  }
  w.ready.WaitUntil(deadline);
  MutexLock l(mu_);
  if (w.granted) return true;
  // Timed out: leave the queue. The waiters behind may now be grantable (readers queued behind
  // this writer).
  (w.prev != nullptr ? w.prev->next : head_) = w.next;
  (w.next != nullptr ? w.next->prev : tail_) = w.prev;
  grantLocked();
  return false;
}

void SharedMutex::grantLocked() {
  while (head_ != nullptr) {
    Waiter* w = head_;
    if (w->exclusive) {
      if (writer_ || readers_ > 0) return;
      writer_ = true;
    } else {
      if (writer_) return;
      readers_++;
    }
    head_ = w->next;
    if (head_ != nullptr) {
      head_->prev = nullptr;
    } else {
      tail_ = nullptr;
    }
    w->granted = true;
    // Set under mu_: the waiter reads `granted` under mu_ before it may leave, so `w` stays
    // valid until Set returned.
    w->ready.Set();
    if (w->exclusive) return;
  }
}

void SharedMutex::unlock() {
  MutexLock l(mu_);
  writer_ = false;
  grantLocked();
}

void SharedMutex::unlock_shared() {
  MutexLock l(mu_);
  readers_--;
  grantLocked();
}

}  // namespace ondrel
