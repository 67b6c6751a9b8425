#pragma once

// A pool connection driven by a thread of its own: the thread takes every batch queued for it,
// writes them in one go, reads the replies in order and hands each batch its replies. It spins
// briefly within the pool's budget and otherwise sleeps in poll on the socket, a wake-up
// descriptor and the pool's stop descriptor.

#include <atomic>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/wait.h"
#include "redis/batch.h"
#include "redis/connection.h"
#include "redis/pool_shared.h"

namespace ondrel::redis::detail {

class ThreadedConn {
 public:
  explicit ThreadedConn(std::shared_ptr<PoolShared> shared);
  ~ThreadedConn();
  ThreadedConn(const ThreadedConn&) = delete;
  ThreadedConn& operator=(const ThreadedConn&) = delete;

  // Starts the connection's thread, which holds `self`: one that Close stopped waiting for
  // ends by itself.
  static void StartThread(const std::shared_ptr<ThreadedConn>& self);
  // Queues `b` and wakes the thread if it sleeps; false when the connection takes no more
  // batches (the pool is closed).
  bool Enqueue(std::shared_ptr<Batch> b) EXCLUDES(mu_);
  // Commands queued or in flight: how busy the connection is (read without a lock).
  int Load() const { return load_.load(std::memory_order_relaxed); }
  // After Close raised the stop descriptor: waits until `until` for the thread to end and
  // joins it, else (or on the thread itself) lets it end by itself.
  void Join(Clock::time_point until);

 private:
  struct InFlight {
    std::shared_ptr<Batch> b;
    std::vector<Reply> replies;
  };

  void run();
  // Spins for a while when what the thread waits for usually comes soon and the pool's spin
  // budget allows; true when the wait is over (the socket is ready or a batch came).
  bool spin(bool replyDue, bool* sockReady);
  void admit(std::vector<std::shared_ptr<Batch>>& incoming);
  void dispatch();
  void finish(Batch& b, std::vector<Reply> replies, Error error);
  void failAll(const Error& e);
  void expireAsync(Clock::time_point now);
  Deadline nextWake() const;

  const std::shared_ptr<PoolShared> shared_;
  Mutex mu_;
  std::vector<std::shared_ptr<Batch>> queue_ GUARDED_BY(mu_);
  bool exited_ GUARDED_BY(mu_) = false;  // no batch is taken any more
  std::atomic<int> queued_{0};           // queue_.size(), read without the lock
  std::atomic<bool> sleeping_{false};    // the thread is (about to be) blocked in poll
  std::atomic<int> load_{0};             // commands queued or in flight
  const int wakeFd_;                     // eventfd: new batches while the thread sleeps
  Event exitedEvent_;                    // the thread has ended
  std::thread thread_;

  // Owned by the connection thread.
  Connection c_;
  std::deque<InFlight> inflight_;  // written, in order of their replies
  int asyncInFlight_ = 0;          // entries of inflight_ from Submit whose callback is pending
  Clock::time_point lastProgress_;
  // Moving averages in nanoseconds that bound the spins: readNs_ of the waits for the socket
  // while replies are due, gapNs_ of the idle pauses between batches.
  int64_t readNs_ = 0;
  int64_t gapNs_ = 0;
};

}  // namespace ondrel::redis::detail
