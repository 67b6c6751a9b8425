#pragma once

// A pool connection driven by one event loop (an HTTP I/O thread's): the commands its
// coroutines queue during one pass of the loop go out in one write at the end of the pass, and
// the replies are read when the loop sees the socket readable, without a thread hop.

#include <atomic>
#include <deque>
#include <memory>
#include <vector>

#include "base/error.h"
#include "base/event_loop.h"
#include "base/mutex.h"
#include "base/wait.h"
#include "redis/batch.h"
#include "redis/connection.h"
#include "redis/pool_shared.h"

namespace ondrel::redis::detail {

// Everything but the claim (Pool::loopConn) and Close's hand-over runs on the owner loop's
// thread, so the connection's state needs no lock.
struct LoopConn : std::enable_shared_from_this<LoopConn> {
  explicit LoopConn(std::shared_ptr<PoolShared> s) : shared(std::move(s)) {}

  // Forgets the state of a loop that ended (at a new claim).
  void reset();
  // On the loop's thread: appends the batch and arranges the flush at the end of this pass.
  // False when the connection is not up (the caller takes a connection thread).
  bool add(const std::shared_ptr<Batch>& b);
  // Close's part, on the loop's thread (or any thread once the loop has ended).
  void ShutDown();

  const std::shared_ptr<PoolShared> shared;
  Mutex claimMu;                           // orders claims against Close
  std::atomic<EventLoop*> owner{nullptr};  // read without the lock on every call
  // Set under claimMu while no loop runs this connection (first claim, or its loop ended);
  // read by the owner loop without the lock. Keeps the owner alive.
  std::shared_ptr<EventLoop> loop;

  // The owner loop's thread only.
  enum class State { kClosed, kDialing, kOpen };
  State state = State::kClosed;
  std::shared_ptr<Connection> c;
  Event shutEvent;

 private:
  void finish(Batch& b, std::vector<Reply> replies, Error error);
  void failAll(const Error& e);
  // Starts a dial on a thread of its own (a connect may take up to the dial timeout, which
  // the loop must not spend); the connection joins the loop when it is up.
  void startDial();
  void armRead();
  // Arms the no-progress timer for the limit that applies now (the write limit while output is
  // pending, else the read limit), or earlier when the limit changed to a sooner one since (a
  // batch is appended before its flush: a timer armed then runs by the write limit).
  void armTimer();
  void onTimer();
  void flush();
  void onReadable();

  std::deque<std::shared_ptr<Batch>> inflight_;  // written or appended, in order of replies
  std::vector<Reply> partial_;                   // replies so far of inflight_.front()
  uint64_t gen_ = 0;  // bumped when the connection closes: stale callbacks see it
  bool flushPosted_ = false;
  bool readArmed_ = false;
  bool writeArmed_ = false;
  bool timerArmed_ = false;
  Clock::time_point armedAt_{};  // when the armed timer fires
  uint64_t timerGen_ = 0;        // the armed timer's number: an earlier one is stale
  bool shut_ = false;            // Close ran here
  Clock::time_point lastProgress_;
  Clock::time_point nextDial_{};  // after a failed dial, no new one before this
};

}  // namespace ondrel::redis::detail
