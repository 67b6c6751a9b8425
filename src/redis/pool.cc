/*
 * Spreads Redis calls over connections owned by event loops and connections with threads of their
 * own. The blocking calls meet in wait, which counts them, and waitReplies, which builds a Batch,
 * hands it to a connection and sleeps until it is finished, cancelled or out of time. A coroutine
 * prefers its own loop's connection and falls back to the least loaded threaded one, while Submit
 * uses threaded connections and reports through a callback. PoolShared carries the closed flag,
 * the stop descriptor and the counters that pool and connections have in common.
 */
#include "redis/pool.h"

#include <algorithm>

#include "base/cores.h"
#include "base/event_loop.h"
#include "base/eventfd.h"
#include "base/wait.h"
#include "redis/batch.h"
#include "redis/loop_conn.h"
#include "redis/pool_shared.h"
#include "redis/threaded_conn.h"

namespace ondrel::redis {

using detail::Batch;
using detail::LoopConn;
using detail::PoolShared;
using detail::ThreadedConn;

namespace {

// Close waits at most this long for the connection threads (an asynchronous callback that
// blocks can hold one up); a thread still running then ends by itself.
constexpr auto kCloseWait = std::chrono::seconds(3);

}  // namespace

// Leaves two connections to threads where the pool has that many. With 4 I/O threads, a pool of 10
// gives min(4, 8) = 4 loop connections, a pool of 4 gives 2, and a pool of 1 gives max(0, -1) = 0.
int DefaultLoopConnections(int poolSize) {
  return std::max(0, std::min(IoThreads(), poolSize - 2));
}

LoopConn* Pool::loopConn() {
  if (loopConns_.empty()) return nullptr;
  EventLoop* ev = CurrentEventLoop();
  // Only a coroutine may wait on its own loop: a plain callback on the loop would block the
  // loop that must read its reply.
  if (ev == nullptr || CurrentSuspension() == nullptr) return nullptr;
  for (auto& lc : loopConns_) {
    // The usual path takes no lock. Comparing addresses is enough, because the connection keeps
    // its owner loop alive and the address cannot pass to a new loop meanwhile. The acquire pairs
    // with the release store below, which makes lc->loop visible.
    if (lc->owner.load(std::memory_order_acquire) == ev) return lc.get();
  }
  // A loop that found no connection free looks again only now and then (connections come
  // free when the loop that claimed one ends).
  struct Miss {
    const Pool* pool = nullptr;
    EventLoop* loop = nullptr;
    Clock::time_point until{};
  };
  thread_local Miss miss;
  auto now = Clock::now();
  if (miss.pool == this && miss.loop == ev && now < miss.until) return nullptr;
  for (auto& lc : loopConns_) {
    MutexLock l(lc->claimMu);
    // Checked under claimMu, which Close takes after setting the flag: either this claim sees the
    // flag, or Close sees the claimed loop and shuts it down.
    if (shared_->closed.load()) return nullptr;
    EventLoop* cur = lc->owner.load(std::memory_order_acquire);
    // The null test has to come first, since an unclaimed connection has no loop to ask.
    if (cur != nullptr && !lc->loop->Ended()) continue;
    if (cur != nullptr) {
      // Its loop ended: nothing runs the old state any more.
      if (lc->c && lc->c->IsOpen()) lc->c->Close();
      lc->reset();
    }
    // The loop is stored before the owner, so whoever sees the owner also finds the loop set.
    lc->loop = ev->shared_from_this();
    lc->owner.store(ev, std::memory_order_release);
    return lc.get();
  }
  // One entry per thread, valid for one second and only for this pair of pool and loop; another
  // pool's miss overwrites it.
  miss = Miss{this, ev, now + std::chrono::seconds(1)};
  return nullptr;
}

PoolStats Pool::Stats() const {
  PoolStats s;
  s.loopBatches = shared_->loopBatches.load();
  s.threadedBatches = shared_->threadedBatches.load();
  for (auto& lc : loopConns_) {
    // A claim still counts after its loop has ended, until another loop takes the connection over.
    if (lc->owner.load() != nullptr) s.loopsClaimed++;
  }
  s.threadedConnections = static_cast<int>(conns_.size());
  const std::vector<uint64_t> c = shared_->counters.Sum();
  s.commands = c[detail::kCommands];
  s.transportErrors = c[detail::kTransportErrors];
  s.replyErrors = c[detail::kReplyErrors];
  // The shards are read one after the other: a call may be seen ending but not beginning.
  auto inFlight = [&c](size_t begun, size_t ended) {
    // Signed arithmetic with a floor of 0: 10 begun and 11 ended gives 0, where an unsigned
    // difference would wrap to a huge number.
    return std::max<int64_t>(0, static_cast<int64_t>(c[begun]) - static_cast<int64_t>(c[ended]));
  };
  s.inFlight = inFlight(detail::kCalls, detail::kCallsEnded);
  s.inFlightCommands = inFlight(detail::kCommands, detail::kCommandsEnded);
  s.connects = shared_->connects.load();
  s.connectFailures = shared_->connectFailures.load();
  metrics::HistogramSnapshot h =
      metrics::HistogramAt(c, detail::kPoolCounters, metrics::LatencyBounds());
  s.latencyBounds = std::move(h.bounds);
  s.latencyCounts = std::move(h.counts);
  s.latencySum = h.sum;
  return s;
}

Pool::Pool(Options options)
    : options_(std::move(options)), shared_(std::make_shared<PoolShared>(options_, NewEventFd())) {
  int total = std::max(1, options_.poolSize);
  // At least one connection stays threaded, which pick relies on for conns_[0] and the modulo. A
  // poolSize of 4 with 9 loop connections asked for gives 3 and 1; a poolSize of 0 counts as 1 and
  // gives 0 and 1.
  int loops = std::clamp(options_.loopConnections, 0, total - 1);
  for (int i = 0; i < loops; i++) loopConns_.push_back(std::make_shared<LoopConn>(shared_));
  int n = total - loops;
  for (int i = 0; i < n; i++) {
    auto c = std::make_shared<ThreadedConn>(shared_);
    ThreadedConn::StartThread(c);
    conns_.push_back(std::move(c));
  }
}

Pool::~Pool() { (void)Close(); }

Error Pool::Close() {
  MutexLock l(closeMu_);
  // The flag goes up before the signal, so whoever the descriptor wakes already finds the pool
  // closed. The exchange makes repeated closes signal only once.
  if (!shared_->closed.exchange(true)) SignalEventFd(shared_->stopFd);
  // One time limit shared by all the waits below, not three seconds for each connection.
  auto until = Clock::now() + kCloseWait;
  for (auto& lc : loopConns_) {
    std::shared_ptr<EventLoop> lp;
    {
      // Held only to read the loop. With closed set, no new claim can follow, and waiting with the
      // lock held would block callers in loopConn.
      MutexLock cl(lc->claimMu);
      lp = lc->loop;
    }
    if (!lp) continue;
    // On the loop's own thread a posted shutdown could not run until this function returned, so
    // waiting for it would use up the whole limit.
    if (lp->InLoop()) {
      lc->ShutDown();
    } else if (lp->Post([lc] { lc->ShutDown(); })) {
      // A loop that does not come round in time ends its connection when it does.
      (void)lc->shutEvent.WaitUntil(until);
    } else {
      lc->ShutDown();  // the loop has ended: nothing else touches the connection
    }
  }
  for (auto& c : conns_) c->Join(until);
  return Ok();
}

ThreadedConn* Pool::pick(uint64_t lane) {
  // Submits with the same lane number share a connection: lane 7 of 3 connections goes to index 1.
  // Lane 0 means no preference.
  if (lane != 0) return conns_[lane % conns_.size()].get();
  ThreadedConn* best = conns_[0].get();
  int bestLoad = best->Load();
  // Stops at the first idle connection, as no load can be lower; on a tie the earlier one stays.
  for (size_t i = 1; i < conns_.size() && bestLoad > 0; i++) {
    int l = conns_[i]->Load();
    if (l < bestLoad) {
      best = conns_[i].get();
      bestLoad = l;
    }
  }
  return best;
}

namespace {

// Counts the outcome of a call or a submit on the calling thread's shard.
void CountOutcome(metrics::ShardedCounters& c, const Result<std::vector<Reply>>& r) {
  if (r.failed()) {
    // A transport failure counts once per call however many commands it held, while server errors
    // count per reply: 2 failed replies among 5 add 2.
    c.Add(detail::kTransportErrors);
    return;
  }
  uint64_t errors = 0;
  for (const Reply& reply : *r) errors += reply.IsError() ? 1 : 0;
  if (errors > 0) c.Add(detail::kReplyErrors, errors);
}

}  // namespace

Result<std::vector<Reply>> Pool::wait(const std::vector<std::string>* cmds, size_t count,
                                      Deadline deadline, const std::stop_token* st,
                                      std::string encoded) {
  metrics::ShardedCounters& counters = shared_->counters;
  counters.Add(detail::kCommands, count);
  counters.Add(detail::kCalls);
  const auto began = Clock::now();
  // Early refusals also pass through here, so each call that was counted as begun is counted as
  // ended and the in-flight figures return to zero.
  Result<std::vector<Reply>> r = waitReplies(cmds, count, deadline, st, std::move(encoded));
  counters.Observe(
      detail::kPoolCounters, metrics::LatencyBounds(),
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - began).count());
  CountOutcome(counters, r);
  counters.Add(detail::kCommandsEnded, count);
  counters.Add(detail::kCallsEnded);
  return r;
}

Result<std::vector<Reply>> Pool::waitReplies(const std::vector<std::string>* cmds, size_t count,
                                             Deadline deadline, const std::stop_token* st,
                                             std::string encoded) {
  // These checks come before any batch exists, so a call that is already hopeless costs no
  // connection any work.
  if (shared_->closed.load()) return ClosedError();
  if (Clock::now() >= deadline) return DeadlineError();
  if (st != nullptr && st->stop_requested()) return CanceledError();
  auto b = std::make_shared<Batch>();
  // Borrowed from the caller and valid only until this call returns, or null when the commands
  // came encoded.
  b->cmds = cmds;
  b->count = count;
  b->encoded = std::move(encoded);
  b->deadline = deadline;
  b->submitted = Clock::now();
  LoopConn* lc = loopConn();
  // add refuses while its connection is down but may start a dial, so a loop's first call
  // typically goes to a thread and later ones find the connection open.
  if (lc != nullptr && lc->add(b)) {
    shared_->loopBatches.fetch_add(1, std::memory_order_relaxed);
  } else {
    shared_->threadedBatches.fetch_add(1, std::memory_order_relaxed);
    if (!pick(0)->Enqueue(b)) return ClosedError();
  }

  if (st != nullptr) {
    (void)b->event.WaitUntil(deadline, *st);
  } else {
    (void)b->event.WaitUntil(deadline);
  }
  // The wait's own result is ignored and the batch decides under its lock, so replies that arrive
  // right at the deadline are still returned.
  MutexLock l(b->mu);
  if (!b->finished) {
    // Tells the connection that nobody waits any longer; it is set under the lock because the
    // batch may outlive this call.
    b->abandoned = true;
    if (st != nullptr && st->stop_requested()) return CanceledError();
    // The two errors differ in what the caller may assume: a timeout means the commands had been
    // written and may have run on the server, the deadline error that they had not been marked as
    // written.
    return b->written ? TimeoutError() : DeadlineError();
  }
  if (b->error.failed()) return b->error;
  return std::move(b->replies);
}

void Pool::Submit(std::vector<std::vector<std::string>> cmds, Deadline deadline, Callback done,
                  uint64_t lane) {
  // Runs the callback at once on the caller's thread and counts nothing.
  if (cmds.empty()) return done(std::vector<Reply>{});
  shared_->counters.Add(detail::kCommands, cmds.size());
  // Wrapped so that every ending, early refusals included, is counted before the user's callback
  // runs. It captures the shared state and not the pool, so it can run after the pool is gone. The
  // size is taken here because cmds is moved away below.
  done = [shared = shared_, n = cmds.size(),
          inner = std::move(done)](Result<std::vector<Reply>> r) {
    CountOutcome(shared->counters, r);
    shared->counters.Add(detail::kCommandsEnded, n);
    inner(std::move(r));
  };
  if (shared_->closed.load()) return done(ClosedError());
  if (Clock::now() >= deadline) return done(DeadlineError());
  auto b = std::make_shared<Batch>();
  b->owned = std::move(cmds);
  // Points into the batch's own copy, as the caller does not wait. The pointer has to be taken
  // after the move, and owned must not be resized from then on.
  b->cmds = b->owned.data();
  b->count = b->owned.size();
  b->deadline = deadline;
  b->submitted = Clock::now();
  b->async = true;
  b->done = std::move(done);
  if (!pick(lane)->Enqueue(b)) {
    // The callback was moved into the batch above, so it has to be taken back from there to report
    // the refusal.
    Callback cb = std::move(b->done);
    cb(ClosedError());
  }
}

namespace {

// The one reply of a single command.
Result<Reply> only(Result<std::vector<Reply>> r) {
  if (r.failed()) return r.error();
  // Relies on a successful result holding at least one reply, which a count of 1 ensures.
  return std::move(r.value().front());
}

// A server error reply as an Error with the server's text.
Result<Reply> called(Result<Reply> r) {
  // This is how Call differs from Do: Do returns a server error as an ordinary reply, and Call
  // makes it a failed result. The conversion comes after counting, so it still counts as a reply
  // error and not as a transport error.
  if (r.ok() && r->IsError()) return Error(r->str);
  return r;
}

}  // namespace

Result<Reply> Pool::Do(Command cmd, Deadline deadline) {
  return only(wait(nullptr, 1, deadline, nullptr, std::move(cmd).Take()));
}

Result<std::vector<Reply>> Pool::PipelineEncoded(std::vector<Command> cmds, Deadline deadline) {
  if (cmds.empty()) return std::vector<Reply>{};
  std::string encoded = std::move(cmds[0]).Take();
  for (size_t i = 1; i < cmds.size(); i++) encoded += std::move(cmds[i]).Take();
  // The count must equal the number of commands in the joined string, since replies are assigned
  // to batches by number alone. Taking the strings out leaves cmds.size() unchanged.
  return wait(nullptr, cmds.size(), deadline, nullptr, std::move(encoded));
}

Result<Reply> Pool::Call(Command cmd, Deadline deadline) {
  return called(Do(std::move(cmd), deadline));
}

Result<Reply> Pool::Do(const std::vector<std::string>& argv, Deadline deadline) {
  // A single argv is passed as an array of one command, which is why its address and a count of 1
  // go together.
  return only(wait(&argv, 1, deadline, nullptr));
}

Result<Reply> Pool::Do(const std::vector<std::string>& argv, Deadline deadline,
                       std::stop_token st) {
  // The address of the local token is enough, because wait does not return before it has finished
  // with it.
  return only(wait(&argv, 1, deadline, &st));
}

Result<Reply> Pool::Call(const std::vector<std::string>& argv, Deadline deadline) {
  return called(Do(argv, deadline));
}

Result<Reply> Pool::Call(const std::vector<std::string>& argv, Deadline deadline,
                         std::stop_token st) {
  return called(Do(argv, deadline, std::move(st)));
}

Result<std::vector<Reply>> Pool::Pipeline(const std::vector<std::vector<std::string>>& cmds,
                                          Deadline deadline) {
  // An empty batch would wait for replies that never come, so it is answered here.
  if (cmds.empty()) return std::vector<Reply>{};
  return wait(cmds.data(), cmds.size(), deadline, nullptr);
}

Result<std::vector<Reply>> Pool::Pipeline(const std::vector<std::vector<std::string>>& cmds,
                                          Deadline deadline, std::stop_token st) {
  if (cmds.empty()) return std::vector<Reply>{};
  return wait(cmds.data(), cmds.size(), deadline, &st);
}

}  // namespace ondrel::redis
