#include "redis/pool.h"

#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>

#include "base/cores.h"
#include "base/event_loop.h"
#include "base/wait.h"
#include "redis/connection.h"

namespace ondrel::redis {

namespace {

// A connection thread spins at most this long for a reply, or for the next batch, before it
// sleeps in poll. Replies on loopback come within tens of microseconds; a sleep and wake-up
// costs about as much again on each side.
constexpr auto kReplySpin = std::chrono::microseconds(200);
constexpr auto kIdleSpin = std::chrono::microseconds(100);
// Close waits at most this long for the connection threads (an asynchronous callback that
// blocks can hold one up); a thread still running then ends by itself.
constexpr auto kCloseWait = std::chrono::seconds(3);

using Nanos = std::chrono::nanoseconds;

// Exponentially weighted moving average with weight 1/4 for the new sample, capped so that one
// long outlier (or a long idle period) is forgotten after a few short samples.
int64_t ewma(int64_t avg, Nanos sample) {
  constexpr int64_t kCap = std::chrono::nanoseconds(std::chrono::milliseconds(10)).count();
  int64_t x = std::min<int64_t>(sample.count(), kCap);
  return avg + (x - avg) / 4;
}

// How long to spin for an event that usually comes after `avg`: not at all when that is beyond
// three quarters of `window` (the spin would mostly time out), else up to twice the usual time
// (replies vary), within the window.
Nanos spinFor(int64_t avg, Nanos window) {
  if (4 * avg > 3 * window.count()) return Nanos(0);
  return std::min(window, Nanos(2 * avg + 20'000));
}

// A spin takes a core from the server and the other threads while it lasts. Measured (bench/
// storage.cc): pinned to 2 cores, spinning raised the CPU time per command at paced rates; on
// 15 cores even one spinning connection thread cost throughput at saturation (about 10%) and
// 1.1x to 1.2x the CPU time per command at 1 000 to 20 000 commands a second.
int spinBudget(int configured) { return configured >= 0 ? configured : DefaultSpinners(); }

}  // namespace

int DefaultLoopConnections(int poolSize) {
  return std::max(0, std::min(IoThreads(), poolSize - 2));
}

int DefaultSpinners() {
  int cores = UsableCores();
  return cores < 16 ? 0 : cores / 16;
}

struct Pool::Shared {
  Options opts;
  int stopFd = -1;  // eventfd: written once by Close and never drained, so it stays readable
  std::atomic<bool> closed{false};
  int spinBudget = 0;
  std::atomic<int> spinners{0};
  std::atomic<uint64_t> loopBatches{0};
  std::atomic<uint64_t> threadedBatches{0};

  ~Shared() {
    if (stopFd >= 0) ::close(stopFd);
  }
};

struct Pool::Batch {
  // The commands: the caller's (valid while it waits; read under `mu` and only when not
  // abandoned), for Submit `owned`, or, without `cmds`, encoded by the caller (Command).
  const std::vector<std::string>* cmds = nullptr;
  size_t count = 0;
  std::vector<std::vector<std::string>> owned;
  std::string encoded;

  void appendTo(Connection& c) {
    if (cmds == nullptr) {
      c.AppendEncoded(encoded);
      return;
    }
    for (size_t k = 0; k < count; k++) c.Append(cmds[k]);
  }
  Deadline deadline;
  Clock::time_point submitted;
  bool async = false;
  Callback done;  // async: moved out when called, so it runs once

  std::mutex mu;
  bool abandoned = false;  // guarded by mu: the caller left
  bool written = false;    // guarded by mu: the commands went to the connection
  bool finished = false;   // guarded by mu: replies or error are in place
  Event event;
  std::vector<Reply> replies;
  Error error;

  // Hands the outcome to the waiting caller (dropped when it has left) and wakes it.
  void deliver(std::vector<Reply> r, Error e) {
    {
      std::lock_guard l(mu);
      if (!abandoned) {
        replies = std::move(r);
        error = std::move(e);
      }
      finished = true;
    }
    event.Set();
  }
};

struct Pool::Conn {
  std::shared_ptr<Shared> shared;
  std::mutex mu;
  std::vector<std::shared_ptr<Batch>> queue;  // guarded by mu
  bool exited = false;                        // guarded by mu: no batch is taken any more
  std::atomic<int> queued{0};                 // queue.size(), read without the lock
  std::atomic<bool> sleeping{false};          // the thread is (about to be) blocked in poll
  std::atomic<int> load{0};                   // commands queued or in flight: "how busy"
  int wakeFd = -1;                            // eventfd: new batches while the thread sleeps
  Event exitedEvent;                          // the thread has ended
  std::thread thread;

  // Owned by the connection thread.
  struct InFlight {
    std::shared_ptr<Batch> b;
    std::vector<Reply> replies;
  };
  Connection c;
  std::deque<InFlight> inflight;  // written, in order of their replies
  int asyncInFlight = 0;          // entries of inflight from Submit whose callback is pending
  Clock::time_point lastProgress;
  // Moving averages in nanoseconds that bound the spins: readNs of the waits for the socket
  // while replies are due, gapNs of the idle pauses between batches.
  int64_t readNs = 0;
  int64_t gapNs = 0;

  ~Conn() {
    if (wakeFd >= 0) ::close(wakeFd);
  }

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
};

void Pool::Conn::finish(Batch& b, std::vector<Reply> replies, Error error) {
  load.fetch_sub(static_cast<int>(b.count), std::memory_order_relaxed);
  if (b.async) {
    if (!b.done) return;  // already failed by its deadline
    Callback cb = std::move(b.done);
    b.done = nullptr;
    if (error.failed()) {
      cb(std::move(error));
    } else {
      cb(std::move(replies));
    }
    return;
  }
  b.deliver(std::move(replies), std::move(error));
}

void Pool::Conn::failAll(const Error& e) {
  std::deque<InFlight> gone;
  gone.swap(inflight);
  asyncInFlight = 0;
  c.Close();
  for (auto& f : gone) finish(*f.b, {}, e);
}

void Pool::Conn::admit(std::vector<std::shared_ptr<Batch>>& incoming) {
  auto now = Clock::now();
  if (!c.IsOpen()) {
    // Dial for as long as somebody still waits, within the dial timeout.
    Deadline latest = Deadline::min();
    for (auto& b : incoming) latest = std::max(latest, b->deadline);
    Error e;
    if (latest <= now) {
      e = Error(kErrDeadline);
    } else {
      e = c.Dial(shared->opts.addr, std::min(latest, now + shared->opts.dialTimeout),
                 shared->stopFd);
    }
    if (e.failed()) {
      if (shared->closed.load()) {
        e = Error(kErrClosed);
      } else if (Clock::now() >= latest) {
        e = Error(kErrDeadline);  // everybody gave up before the dial ended
      }
      for (auto& b : incoming) finish(*b, {}, e);
      return;
    }
    now = Clock::now();
  }
  if (inflight.empty() && c.Pending() == 0) lastProgress = now;
  for (auto& bp : incoming) {
    Batch& b = *bp;
    bool expired = false;
    {
      std::lock_guard l(b.mu);
      if (b.abandoned || b.deadline <= now) {
        expired = true;
      } else {
        b.appendTo(c);
        b.written = true;
      }
    }
    if (expired) {
      finish(b, {}, Error(kErrDeadline));
      continue;
    }
    if (b.async) asyncInFlight++;
    inflight.push_back(InFlight{std::move(bp), {}});
    inflight.back().replies.reserve(b.count);
  }
}

void Pool::Conn::dispatch() {
  for (;;) {
    Reply r;
    auto got = c.TakeReply(&r);
    if (got.failed()) return failAll(got.error());
    if (!*got) return;
    if (inflight.empty()) return failAll(Error(kErrProtocol));  // a reply nobody asked for
    InFlight& f = inflight.front();
    f.replies.push_back(std::move(r));
    if (f.replies.size() == f.b->count) {
      InFlight done = std::move(f);
      inflight.pop_front();
      if (done.b->async && done.b->done) asyncInFlight--;
      finish(*done.b, std::move(done.replies), Ok());
    }
  }
}

void Pool::Conn::expireAsync(Clock::time_point now) {
  if (asyncInFlight == 0) return;
  for (auto& f : inflight) {
    Batch& b = *f.b;
    if (b.async && b.done && b.deadline <= now) {
      // Its replies are discarded when they come (finish sees no callback).
      Callback cb = std::move(b.done);
      b.done = nullptr;
      asyncInFlight--;
      cb(Error(kErrTimeout));
    }
  }
}

Deadline Pool::Conn::nextWake() const {
  Deadline wake = Deadline::max();
  if (!inflight.empty() || c.Pending() > 0) {
    wake = lastProgress + (c.Pending() > 0 ? shared->opts.writeTimeout : shared->opts.readTimeout);
  }
  if (asyncInFlight > 0) {
    for (const auto& f : inflight) {
      if (f.b->async && f.b->done) wake = std::min(wake, f.b->deadline);
    }
  }
  return wake;
}

bool Pool::Conn::spin(bool replyDue, bool* sockReady) {
  if (shared->spinBudget <= 0) return false;
  Nanos window = replyDue ? spinFor(readNs, kReplySpin) : spinFor(gapNs, kIdleSpin);
  if (window.count() <= 0) return false;
  bool over = false;
  if (shared->spinners.fetch_add(1, std::memory_order_relaxed) < shared->spinBudget) {
    auto until = Clock::now() + window;
    pollfd p{c.IsOpen() ? c.fd() : -1, static_cast<short>(POLLIN | (c.Pending() > 0 ? POLLOUT : 0)),
             0};
    while (!over && Clock::now() < until) {
      if (queued.load(std::memory_order_acquire) > 0 || shared->closed.load()) {
        over = true;
      } else if (replyDue && ::poll(&p, 1, 0) > 0) {
        *sockReady = true;
        over = true;
      } else {
        ::sched_yield();
      }
    }
  }
  shared->spinners.fetch_sub(1, std::memory_order_relaxed);
  return over;
}

void Pool::Conn::run() {
  std::vector<std::shared_ptr<Batch>> incoming;
  bool readable = false;  // the last poll saw the socket readable (or closed)
  Clock::time_point idleSince = Clock::now();
  bool idle = true;
  for (;;) {
    if (queued.load(std::memory_order_acquire) > 0 || shared->closed.load()) {
      std::lock_guard l(mu);
      incoming.swap(queue);
      queued.store(0, std::memory_order_relaxed);
      if (shared->closed.load()) {
        exited = true;
        break;
      }
    }
    if (!incoming.empty()) {
      if (idle) gapNs = ewma(gapNs, std::max(Nanos(0), incoming.front()->submitted - idleSince));
      admit(incoming);
      incoming.clear();
    }
    if (c.IsOpen() && c.Pending() > 0) {
      auto w = c.WriteSome();
      if (w.failed()) {
        failAll(w.error());
      } else if (*w) {
        lastProgress = Clock::now();
      }
    }
    if (c.IsOpen() && readable) {
      readable = false;
      auto rd = c.ReadSome();
      if (rd.failed()) {
        // Idle and closed by the server (restart, timeout): nobody to tell.
        failAll(rd.error());
      } else if (*rd) {
        lastProgress = Clock::now();
        dispatch();
      }
    }
    auto now = Clock::now();
    expireAsync(now);
    if (c.IsOpen() && (!inflight.empty() || c.Pending() > 0)) {
      auto limit = c.Pending() > 0 ? shared->opts.writeTimeout : shared->opts.readTimeout;
      if (now - lastProgress >= limit) failAll(Error(kErrTimeout));
    }

    bool replyDue = !inflight.empty() || c.Pending() > 0;
    if (!replyDue && !idle) idleSince = now;
    idle = !replyDue;
    if (spin(replyDue, &readable)) {
      if (readable) readNs = ewma(readNs, Clock::now() - now);
      continue;
    }

    // Sleep until the socket, a new batch, Close or the next timer. `sleeping` is published
    // before `queued` is looked at, and Submit does the reverse, so a batch queued meanwhile
    // is either seen here or wakes the poll.
    sleeping.store(true);
    if (queued.load() > 0 || shared->closed.load()) {
      sleeping.store(false, std::memory_order_relaxed);
      continue;
    }
    pollfd fds[3] = {{wakeFd, POLLIN, 0}, {shared->stopFd, POLLIN, 0}, {-1, 0, 0}};
    nfds_t n = 2;
    if (c.IsOpen()) {
      fds[2] = {c.fd(), static_cast<short>(POLLIN | (c.Pending() > 0 ? POLLOUT : 0)), 0};
      n = 3;
    }
    Deadline wake = nextWake();
    timespec ts = UntilTimespec(wake);
    (void)::ppoll(fds, n, wake == Deadline::max() ? nullptr : &ts, nullptr);
    sleeping.store(false, std::memory_order_relaxed);
    if (fds[0].revents != 0) DrainEventFd(wakeFd);
    readable = n == 3 && fds[2].revents != 0;
    if (readable && replyDue) readNs = ewma(readNs, Clock::now() - now);
  }
  for (auto& b : incoming) finish(*b, {}, Error(kErrClosed));
  failAll(Error(kErrClosed));
  exitedEvent.Set();
}

// A connection driven by one event loop. Everything but the claim and Close's hand-over runs on
// that loop's thread, so the connection's state needs no lock.
struct Pool::LoopConn : std::enable_shared_from_this<Pool::LoopConn> {
  std::shared_ptr<Shared> shared;
  std::mutex claimMu;                      // orders claims against Close
  std::atomic<EventLoop*> owner{nullptr};  // read without the lock on every call
  std::shared_ptr<EventLoop> loop;         // set under claimMu; keeps the owner alive

  // The owner loop's thread only.
  enum class State { kClosed, kDialing, kOpen };
  State state = State::kClosed;
  std::shared_ptr<Connection> c;
  std::deque<std::shared_ptr<Batch>> inflight;  // written or appended, in order of replies
  std::vector<Reply> partial;                   // replies so far of inflight.front()
  uint64_t gen = 0;  // bumped when the connection closes: stale callbacks see it
  bool flushPosted = false;
  bool readArmed = false;
  bool writeArmed = false;
  bool timerArmed = false;
  Clock::time_point armedAt{};  // when the armed timer fires
  uint64_t timerGen = 0;        // the armed timer's number: an earlier one is stale
  bool shut = false;  // Close ran here
  Clock::time_point lastProgress;
  Clock::time_point nextDial{};  // after a failed dial, no new one before this
  Event shutEvent;

  void reset() {
    state = State::kClosed;
    c.reset();
    inflight.clear();
    partial.clear();
    gen++;
    flushPosted = readArmed = writeArmed = timerArmed = false;
  }

  void finish(Batch& b, std::vector<Reply> replies, Error error) {
    b.deliver(std::move(replies), std::move(error));
  }

  void failAll(const Error& e) {
    if (c) {
      if (c->IsOpen()) loop->Forget(c->fd());
      c->Close();
    }
    std::deque<std::shared_ptr<Batch>> gone;
    gone.swap(inflight);
    partial.clear();
    state = State::kClosed;
    gen++;
    flushPosted = readArmed = writeArmed = timerArmed = false;
    for (auto& b : gone) finish(*b, {}, e);
  }

  // Starts a dial on a thread of its own (a connect may take up to the dial timeout, which
  // the loop must not spend); the connection joins the loop when it is up.
  void startDial() {
    auto now = Clock::now();
    if (now < nextDial) return;
    state = State::kDialing;
    try {
      std::thread([self = shared_from_this(), lp = loop] {
        auto conn = std::make_shared<Connection>();
        Error e = conn->Dial(self->shared->opts.addr, Clock::now() + self->shared->opts.dialTimeout,
                             self->shared->stopFd);
        auto install = [self, conn, e] {
          if (self->state != State::kDialing) return;
          if (e.failed() || self->shared->closed.load() || self->shut) {
            self->state = State::kClosed;
            self->nextDial = Clock::now() + std::chrono::milliseconds(100);
            return;
          }
          self->c = conn;
          self->state = State::kOpen;
          self->armRead();
        };
        (void)lp->Post(std::move(install));
      }).detach();
    } catch (...) {
      state = State::kClosed;
      nextDial = now + std::chrono::milliseconds(100);
    }
  }

  void armRead() {
    if (readArmed || state != State::kOpen) return;
    readArmed = true;
    loop->WhenReadable(c->fd(), [self = shared_from_this(), g = gen] {
      if (g == self->gen) self->onReadable();
    });
  }

  // Arms the no-progress timer for the limit that applies now (the write limit while output is
  // pending, else the read limit), or earlier when the limit changed to a sooner one since (a
  // batch is appended before its flush: a timer armed then runs by the write limit).
  void armTimer() {
    if (state != State::kOpen) return;
    if (inflight.empty() && c->Pending() == 0) return;
    auto due =
        lastProgress + (c->Pending() > 0 ? shared->opts.writeTimeout : shared->opts.readTimeout);
    if (timerArmed && armedAt <= due) return;
    timerArmed = true;
    armedAt = due;
    loop->At(due, [self = shared_from_this(), g = gen, t = ++timerGen] {
      if (g != self->gen || t != self->timerGen) return;  // closed since, or re-armed earlier
      self->timerArmed = false;
      self->onTimer();
    });
  }

  void onTimer() {
    if (state != State::kOpen || (inflight.empty() && c->Pending() == 0)) return;
    auto limit = c->Pending() > 0 ? shared->opts.writeTimeout : shared->opts.readTimeout;
    if (Clock::now() - lastProgress >= limit) return failAll(Error(kErrTimeout));
    armTimer();
  }

  void flush() {
    flushPosted = false;
    if (state != State::kOpen || c->Pending() == 0) return;
    auto w = c->WriteSome();
    if (w.failed()) return failAll(w.error());
    if (*w) lastProgress = Clock::now();
    if (c->Pending() > 0 && !writeArmed) {
      writeArmed = true;
      loop->WhenWritable(c->fd(), [self = shared_from_this(), g = gen] {
        if (g != self->gen) return;
        self->writeArmed = false;
        self->flush();
      });
    }
    armTimer();
  }

  void onReadable() {
    readArmed = false;
    auto rd = c->ReadSome();
    if (rd.failed()) return failAll(rd.error());  // idle and closed by the server: nobody told
    if (*rd) {
      lastProgress = Clock::now();
      for (;;) {
        Reply r;
        auto got = c->TakeReply(&r);
        if (got.failed()) return failAll(got.error());
        if (!*got) break;
        if (inflight.empty()) return failAll(Error(kErrProtocol));  // nobody asked for it
        partial.push_back(std::move(r));
        if (partial.size() == inflight.front()->count) {
          auto b = std::move(inflight.front());
          inflight.pop_front();
          std::vector<Reply> replies;
          replies.swap(partial);
          finish(*b, std::move(replies), Ok());
        }
      }
    }
    armRead();
  }

  // On the loop's thread: appends the batch and arranges the flush at the end of this pass.
  // False when the connection is not up (the caller takes a connection thread).
  bool add(const std::shared_ptr<Batch>& b) {
    if (state != State::kOpen) {
      if (state == State::kClosed && !shut) startDial();
      return false;
    }
    if (inflight.empty() && c->Pending() == 0) lastProgress = Clock::now();
    b->appendTo(*c);
    b->written = true;  // the caller alone touches it meanwhile: same thread
    inflight.push_back(b);
    if (!flushPosted) {
      flushPosted = true;
      (void)loop->Post([self = shared_from_this(), g = gen] {
        if (g == self->gen) self->flush();
      });
    }
    armTimer();
    return true;
  }

  // Close's part, on the loop's thread (or any thread once the loop has ended).
  void shutDown() {
    shut = true;
    failAll(Error(kErrClosed));
    shutEvent.Set();
  }
};

Pool::LoopConn* Pool::loopConn() {
  if (loopConns_.empty()) return nullptr;
  EventLoop* ev = CurrentEventLoop();
  // Only a coroutine may wait on its own loop: a plain callback on the loop would block the
  // loop that must read its reply.
  if (ev == nullptr || CurrentSuspension() == nullptr) return nullptr;
  for (auto& lc : loopConns_) {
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
    std::lock_guard l(lc->claimMu);
    if (shared_->closed.load()) return nullptr;
    EventLoop* cur = lc->owner.load(std::memory_order_acquire);
    if (cur != nullptr && !lc->loop->Ended()) continue;
    if (cur != nullptr) {
      // Its loop ended: nothing runs the old state any more.
      if (lc->c && lc->c->IsOpen()) lc->c->Close();
      lc->reset();
    }
    lc->loop = ev->shared_from_this();
    lc->owner.store(ev, std::memory_order_release);
    return lc.get();
  }
  miss = Miss{this, ev, now + std::chrono::seconds(1)};
  return nullptr;
}

PoolStats Pool::Stats() const {
  PoolStats s;
  s.loopBatches = shared_->loopBatches.load();
  s.threadedBatches = shared_->threadedBatches.load();
  for (auto& lc : loopConns_) {
    if (lc->owner.load() != nullptr) s.loopsClaimed++;
  }
  return s;
}

Pool::Pool(Options options) : options_(std::move(options)), shared_(std::make_shared<Shared>()) {
  shared_->opts = options_;
  shared_->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  shared_->spinBudget = spinBudget(options_.spinners);
  int total = std::max(1, options_.poolSize);
  int loops = std::clamp(options_.loopConnections, 0, total - 1);
  for (int i = 0; i < loops; i++) {
    auto lc = std::make_shared<LoopConn>();
    lc->shared = shared_;
    loopConns_.push_back(std::move(lc));
  }
  int n = total - loops;
  for (int i = 0; i < n; i++) {
    auto c = std::make_shared<Conn>();
    c->shared = shared_;
    c->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The thread holds its connection: one that Close stopped waiting for ends by itself.
    c->thread = std::thread([c] { c->run(); });
    conns_.push_back(std::move(c));
  }
}

Pool::~Pool() { (void)Close(); }

Error Pool::Close() {
  std::lock_guard l(closeMu_);
  if (!shared_->closed.exchange(true)) SignalEventFd(shared_->stopFd);
  auto until = Clock::now() + kCloseWait;
  for (auto& lc : loopConns_) {
    std::shared_ptr<EventLoop> lp;
    {
      std::lock_guard cl(lc->claimMu);
      lp = lc->loop;
    }
    if (!lp) continue;
    if (lp->InLoop()) {
      lc->shutDown();
    } else if (lp->Post([lc] { lc->shutDown(); })) {
      // A loop that does not come round in time ends its connection when it does.
      (void)lc->shutEvent.WaitUntil(until);
    } else {
      lc->shutDown();  // the loop has ended: nothing else touches the connection
    }
  }
  for (auto& c : conns_) {
    if (!c->thread.joinable()) continue;
    if (c->thread.get_id() != std::this_thread::get_id() && c->exitedEvent.WaitUntil(until)) {
      c->thread.join();
    } else {
      c->thread.detach();
    }
  }
  return Ok();
}

Pool::Conn* Pool::pick(uint64_t lane) {
  if (lane != 0) return conns_[lane % conns_.size()].get();
  Conn* best = conns_[0].get();
  int bestLoad = best->load.load(std::memory_order_relaxed);
  for (size_t i = 1; i < conns_.size() && bestLoad > 0; i++) {
    int l = conns_[i]->load.load(std::memory_order_relaxed);
    if (l < bestLoad) {
      best = conns_[i].get();
      bestLoad = l;
    }
  }
  return best;
}

namespace {

template <class ConnT, class BatchPtr>
bool enqueue(ConnT* c, BatchPtr b) {
  {
    std::lock_guard l(c->mu);
    if (c->exited || c->shared->closed.load()) return false;
    c->load.fetch_add(static_cast<int>(b->count), std::memory_order_relaxed);
    c->queue.push_back(std::move(b));
    c->queued.fetch_add(1);
  }
  if (c->sleeping.load()) SignalEventFd(c->wakeFd);
  return true;
}

}  // namespace

Result<std::vector<Reply>> Pool::wait(const std::vector<std::string>* cmds, size_t count,
                                      Deadline deadline, const std::stop_token* st,
                                      std::string encoded) {
  if (shared_->closed.load()) return Error(kErrClosed);
  if (Clock::now() >= deadline) return Error(kErrDeadline);
  if (st != nullptr && st->stop_requested()) return Error(kErrCanceled);
  auto b = std::make_shared<Batch>();
  b->cmds = cmds;
  b->count = count;
  b->encoded = std::move(encoded);
  b->deadline = deadline;
  b->submitted = Clock::now();
  LoopConn* lc = loopConn();
  if (lc != nullptr && lc->add(b)) {
    shared_->loopBatches.fetch_add(1, std::memory_order_relaxed);
  } else {
    shared_->threadedBatches.fetch_add(1, std::memory_order_relaxed);
    if (!enqueue(pick(0), b)) return Error(kErrClosed);
  }

  if (st != nullptr) {
    (void)b->event.WaitUntil(deadline, *st);
  } else {
    (void)b->event.WaitUntil(deadline);
  }
  std::lock_guard l(b->mu);
  if (!b->finished) {
    b->abandoned = true;
    if (st != nullptr && st->stop_requested()) return Error(kErrCanceled);
    return Error(b->written ? kErrTimeout : kErrDeadline);
  }
  if (b->error.failed()) return b->error;
  return std::move(b->replies);
}

void Pool::Submit(std::vector<std::vector<std::string>> cmds, Deadline deadline, Callback done,
                  uint64_t lane) {
  if (cmds.empty()) return done(std::vector<Reply>{});
  if (shared_->closed.load()) return done(Error(kErrClosed));
  if (Clock::now() >= deadline) return done(Error(kErrDeadline));
  auto b = std::make_shared<Batch>();
  b->owned = std::move(cmds);
  b->cmds = b->owned.data();
  b->count = b->owned.size();
  b->deadline = deadline;
  b->submitted = Clock::now();
  b->async = true;
  b->done = std::move(done);
  if (!enqueue(pick(lane), b)) {
    Callback cb = std::move(b->done);
    cb(Error(kErrClosed));
  }
}

namespace {

// The one reply of a single command.
Result<Reply> only(Result<std::vector<Reply>> r) {
  if (r.failed()) return r.error();
  return std::move(r.value().front());
}

// A server error reply as an Error with the server's text.
Result<Reply> called(Result<Reply> r) {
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
  return wait(nullptr, cmds.size(), deadline, nullptr, std::move(encoded));
}

Result<Reply> Pool::Call(Command cmd, Deadline deadline) {
  return called(Do(std::move(cmd), deadline));
}

Result<Reply> Pool::Do(const std::vector<std::string>& argv, Deadline deadline) {
  return only(wait(&argv, 1, deadline, nullptr));
}

Result<Reply> Pool::Do(const std::vector<std::string>& argv, Deadline deadline,
                       std::stop_token st) {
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
  if (cmds.empty()) return std::vector<Reply>{};
  return wait(cmds.data(), cmds.size(), deadline, nullptr);
}

Result<std::vector<Reply>> Pool::Pipeline(const std::vector<std::vector<std::string>>& cmds,
                                          Deadline deadline, std::stop_token st) {
  if (cmds.empty()) return std::vector<Reply>{};
  return wait(cmds.data(), cmds.size(), deadline, &st);
}

}  // namespace ondrel::redis
