/*
 * Drives one Redis connection from a thread of its own. Callers leave batches in queue_; run()
 * swaps the whole queue out, admit() dials if necessary and appends the commands to the output,
 * and dispatch() gives replies to batches in the order they were written. finish() ends a batch,
 * through its callback or by deliver(). The socket, inflight_ and the timers are touched by that
 * thread alone and need no lock, while the queue is guarded by mu_ and its length mirrored in an
 * atomic.
 */
#include "redis/threaded_conn.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "base/eventfd.h"
#include "redis/spin.h"

namespace ondrel::redis::detail {

ThreadedConn::ThreadedConn(std::shared_ptr<PoolShared> shared)
    : shared_(std::move(shared)), wakeFd_(NewEventFd()) {}

ThreadedConn::~ThreadedConn() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void ThreadedConn::StartThread(const std::shared_ptr<ThreadedConn>& self) {
  // The lambda's copy of `self` keeps the object alive until run() returns. thread_ must be joined
  // or detached before the last owner goes, as destroying a joinable std::thread terminates the
  // process.
  self->thread_ = std::thread([self] { self->run(); });
}

void ThreadedConn::Join(Clock::time_point until) {
  if (!thread_.joinable()) return;
  if (thread_.get_id() != std::this_thread::get_id() && exitedEvent_.WaitUntil(until)) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

bool ThreadedConn::Enqueue(std::shared_ptr<Batch> b) {
  {
    MutexLock l(mu_);
    // run() sets exited_ under this same lock right after its last swap of the queue, so a batch
    // is either in that swap and failed with the close error, or refused here.
    if (exited_ || shared_->closed.load()) return false;
    load_.fetch_add(static_cast<int>(b->count), std::memory_order_relaxed);
    queue_.push_back(std::move(b));
    queued_.fetch_add(1);
  }
  if (sleeping_.load()) SignalEventFd(wakeFd_);
  return true;
}

void ThreadedConn::finish(Batch& b, std::vector<Reply> replies, Error error) {
  load_.fetch_sub(static_cast<int>(b.count), std::memory_order_relaxed);
  if (b.async) {
    if (!b.done) return;  // already failed by its deadline
    Pool::Callback cb = std::move(b.done);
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

void ThreadedConn::failAll(const Error& e) {
  // The list is moved aside and the socket closed before a callback runs, so callbacks find the
  // connection already reset. Partly gathered replies are dropped and the next admit() dials
  // again.
  std::deque<InFlight> gone;
  gone.swap(inflight_);
  asyncInFlight_ = 0;
  c_.Close();
  for (auto& f : gone) finish(*f.b, {}, e);
}

void ThreadedConn::admit(std::vector<std::shared_ptr<Batch>>& incoming) {
  auto now = Clock::now();
  if (!c_.IsOpen()) {
    // Dial for as long as somebody still waits, within the dial timeout.
    Deadline latest = Deadline::min();
    // With deadlines 1 s and 3 s away and a longer dial timeout, the dial gets 3 s; if it succeeds
    // after 2 s, the loop further down fails the first batch and sends the second.
    for (auto& b : incoming) latest = std::max(latest, b->deadline);
    Error e;
    if (latest <= now) {
      e = DeadlineError();
    } else {
      e = c_.Dial(shared_->opts.addr, std::min(latest, now + shared_->opts.dialTimeout),
                  shared_->stopFd);
      (e.failed() ? shared_->connectFailures : shared_->connects).fetch_add(1);
    }
    if (e.failed()) {
      if (shared_->closed.load()) {
        e = ClosedError();
      } else if (Clock::now() >= latest) {
        e = DeadlineError();  // everybody gave up before the dial ended
      }
      for (auto& b : incoming) finish(*b, {}, e);
      return;
    }
    now = Clock::now();
  }
  // Nothing was outstanding, so the old progress time may lie far back. Left as it is, after an
  // idle minute and with a 30 s read timeout, run() would fail the new batch at once.
  if (inflight_.empty() && c_.Pending() == 0) lastProgress_ = now;
  for (auto& bp : incoming) {
    Batch& b = *bp;
    bool expired = false;
    {
      MutexLock l(b.mu);
      if (b.abandoned || b.deadline <= now) {
        expired = true;
      } else {
        b.AppendTo(c_);
      }
    }
    if (expired) {
      // Nothing of this batch was written, so it must stay out of inflight_; an entry there would
      // take the replies of the next batch.
      finish(b, {}, DeadlineError());
      continue;
    }
    if (b.async) asyncInFlight_++;
    inflight_.push_back(InFlight{std::move(bp), {}});
    inflight_.back().replies.reserve(b.count);
  }
}

void ThreadedConn::dispatch() {
  for (;;) {
    Reply r;
    auto got = c_.TakeReply(&r);
    if (got.failed()) return failAll(got.error());
    if (!*got) return;
    if (inflight_.empty()) return failAll(ProtocolError());  // a reply nobody asked for
    InFlight& f = inflight_.front();
    f.replies.push_back(std::move(r));
    if (f.replies.size() == f.b->count) {
      InFlight done = std::move(f);
      inflight_.pop_front();
      if (done.b->async && done.b->done) asyncInFlight_--;
      finish(*done.b, std::move(done.replies), Ok());
    }
  }
}

void ThreadedConn::expireAsync(Clock::time_point now) {
  if (asyncInFlight_ == 0) return;
  // An expired entry stays in the list, since its replies are still on their way and must be
  // counted off before those of the next batch.
  for (auto& f : inflight_) {
    Batch& b = *f.b;
    if (b.async && b.done && b.deadline <= now) {
      // Its replies are discarded when they come (finish sees no callback).
      Pool::Callback cb = std::move(b.done);
      b.done = nullptr;
      asyncInFlight_--;
      cb(TimeoutError());
    }
  }
}

Deadline ThreadedConn::nextWake() const {
  Deadline wake = Deadline::max();
  if (!inflight_.empty() || c_.Pending() > 0) {
    wake =
        lastProgress_ + (c_.Pending() > 0 ? shared_->opts.writeTimeout : shared_->opts.readTimeout);
  }
  if (asyncInFlight_ > 0) {
    for (const auto& f : inflight_) {
      if (f.b->async && f.b->done) wake = std::min(wake, f.b->deadline);
    }
  }
  return wake;
}

bool ThreadedConn::spin(bool replyDue, bool* sockReady) {
  if (!shared_->spin.enabled()) return false;
  Nanos window = replyDue ? SpinFor(readNs_, kReplySpin) : SpinFor(gapNs_, kIdleSpin);
  pollfd p{c_.IsOpen() ? c_.fd() : -1,
           static_cast<short>(POLLIN | (c_.Pending() > 0 ? POLLOUT : 0)), 0};
  return shared_->spin.Spin(window, [&] {
    if (queued_.load(std::memory_order_acquire) > 0 || shared_->closed.load()) return true;
    if (replyDue && ::poll(&p, 1, 0) > 0) {
      *sockReady = true;
      return true;
    }
    return false;
  });
}

void ThreadedConn::run() {
  std::vector<std::shared_ptr<Batch>> incoming;
  bool readable = false;  // the last poll saw the socket readable (or closed)
  Clock::time_point idleSince = Clock::now();
  bool idle = true;
  for (;;) {
    if (queued_.load(std::memory_order_acquire) > 0 || shared_->closed.load()) {
      MutexLock l(mu_);
      incoming.swap(queue_);
      // Enqueue() raises the counter under mu_ too, so this reset cannot erase the count of a
      // batch not yet taken.
      queued_.store(0, std::memory_order_relaxed);
      if (shared_->closed.load()) {
        exited_ = true;
        break;
      }
    }
    if (!incoming.empty()) {
      if (idle) gapNs_ = Ewma(gapNs_, std::max(Nanos(0), incoming.front()->submitted - idleSince));
      admit(incoming);
      incoming.clear();
    }
    if (c_.IsOpen() && c_.Pending() > 0) {
      auto w = c_.WriteSome();
      if (w.failed()) {
        failAll(w.error());
      } else if (*w) {
        lastProgress_ = Clock::now();
      }
    }
    if (c_.IsOpen() && readable) {
      readable = false;
      auto rd = c_.ReadSome();
      if (rd.failed()) {
        // Idle and closed by the server (restart, timeout): nobody to tell.
        failAll(rd.error());
      } else if (*rd) {
        lastProgress_ = Clock::now();
        dispatch();
      }
    }
    auto now = Clock::now();
    expireAsync(now);
    if (c_.IsOpen() && (!inflight_.empty() || c_.Pending() > 0)) {
      auto limit = c_.Pending() > 0 ? shared_->opts.writeTimeout : shared_->opts.readTimeout;
      // The limit counts from the last progress in either direction, so a long reply that keeps
      // arriving does not time out, however long it takes in all.
      if (now - lastProgress_ >= limit) failAll(TimeoutError());
    }

    bool replyDue = !inflight_.empty() || c_.Pending() > 0;
    if (!replyDue && !idle) idleSince = now;
    idle = !replyDue;
    if (spin(replyDue, &readable)) {
      if (readable) readNs_ = Ewma(readNs_, Clock::now() - now);
      continue;
    }

    // Sleep until the socket, a new batch, Close or the next timer. `sleeping_` is published
    // before `queued_` is looked at, and Enqueue does the reverse, so a batch queued meanwhile
    // is either seen here or wakes the poll.
    sleeping_.store(true);
    // These accesses are sequentially consistent, here and in Enqueue(). With weaker orders each
    // side could miss the other's store, and a batch would wait until something else ended the
    // poll.
    if (queued_.load() > 0 || shared_->closed.load()) {
      sleeping_.store(false, std::memory_order_relaxed);
      continue;
    }
    pollfd fds[3] = {{wakeFd_, POLLIN, 0}, {shared_->stopFd, POLLIN, 0}, {-1, 0, 0}};
    nfds_t n = 2;
    if (c_.IsOpen()) {
      fds[2] = {c_.fd(), static_cast<short>(POLLIN | (c_.Pending() > 0 ? POLLOUT : 0)), 0};
      n = 3;
    }
    Deadline wake = nextWake();
    timespec ts = UntilTimespec(wake);
    (void)::ppoll(fds, n, wake == Deadline::max() ? nullptr : &ts, nullptr);
    sleeping_.store(false, std::memory_order_relaxed);
    if (fds[0].revents != 0) DrainEventFd(wakeFd_);
    readable = n == 3 && fds[2].revents != 0;
    if (readable && replyDue) readNs_ = Ewma(readNs_, Clock::now() - now);
  }
  for (auto& b : incoming) finish(*b, {}, ClosedError());
  failAll(ClosedError());
  // Set after the last callback, so a Join() that saw it knows that none is still to come.
  exitedEvent_.Set();
}

}  // namespace ondrel::redis::detail
