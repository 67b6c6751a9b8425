#pragma once

// Work that truly blocks (hashing a large file, reading a slow disk or network mount, walking a
// directory tree, long sleeps) runs on a bounded pool of threads and is awaited by the caller:
// a request coroutine is suspended meanwhile, so its I/O thread goes on serving other
// connections; a plain thread simply blocks. No Asio here: any handler may include this.
//
//   Error e = http::RunBlocking([&] { digest = HashFile(path, r.stop); });
//   if (e.Is(ErrorCode::kBusy)) return http::ReplyServerBusy(w);
//
// (http::RunBlockingOrReply in http/reply.h does both.)
//
// Long work should watch Request::stop (requested when the server's shut-down grace period has
// run out) between chunks and give up early.

#include <cstddef>
#include <functional>
#include <memory>

#include "base/component.h"
#include "base/error.h"
#include "http/handler.h"

namespace ondrel::http {

// What RunBlocking returns when every pool thread is busy and the queue is full, or when no
// pool thread could be started: "server busy".
const Error& ServerBusy();

// Runs `fn` on the blocking pool and waits until it returned. An exception thrown by `fn` is
// rethrown here. Returns ServerBusy() without running `fn` past the pool's bounds.
Error RunBlocking(std::function<void()> fn);

// Work on the blocking pool that its caller awaits later, doing other waits of its own
// meanwhile (reading the next buffer from the socket while the last one is written, say). One
// piece of work at a time; Wait() ends it, and the destructor waits for it if Wait() was not
// called (an exception of `fn` is then dropped).
//
//   http::BlockingCall write;
//   if (write.Start([&] { err = file.Write(chunk); }).failed()) return ReplyServerBusy(w);
//   ... read the next chunk ...
//   write.Wait();
class BlockingCall {
 public:
  BlockingCall();
  ~BlockingCall();
  BlockingCall(const BlockingCall&) = delete;
  BlockingCall& operator=(const BlockingCall&) = delete;

  // Starts `fn` (after waiting for work still running). ServerBusy() without running it past
  // the pool's bounds.
  Error Start(std::function<void()> fn);
  // Waits until the started work returned and rethrows its exception; at once when none runs.
  void Wait();

  struct Job;  // the pool's record of the work (blocking.cc)

 private:
  std::unique_ptr<Job> job_;  // the work started and not yet waited for
};

// The 503 "server busy" answer (plain text), logged at most once a second.
void ReplyServerBusy(ResponseWriter& w);

// Logs "`what`: server busy" at most once a second across the process (overload messages).
void LogServerBusy(const char* what);

struct BlockingPoolLimits {
  size_t threads;  // at most this many pool threads
  size_t queue;    // jobs waiting for a thread beyond those running
};
// The pool's bounds (threads: 4 per usable core (UsableCores), 16 to 64; queue: 1024). The first
// job starts 4 threads that stay; further threads start only when every thread is busy and none has
// begun a job for 5 ms (one per 5 ms at most; a burst of short jobs queues for the threads there
// are), and leave after a minute idle.
BlockingPoolLimits GetBlockingPoolLimits();
// Changes the bounds (tests); running jobs are not affected.
void SetBlockingPoolLimits(BlockingPoolLimits limits);
// Pool threads alive now (tests).
size_t BlockingPoolThreads();

// The process's blocking pool as a component of the service. The pool works without Start
// (threads start with the first job); Start after Stop takes work again. Stop refuses new work
// (ServerBusy, not logged), lets the running and queued jobs end, and joins the pool threads;
// it gives up waiting after 2 s (a thread still in a job then is joined by a later Start or
// Stop, or by another pool thread). Jobs should watch their stop tokens so they end in time.
// Neither is called from a coroutine.
Component& BlockingPoolComponent();

}  // namespace ondrel::http
