/*
 * Runs one pipelined Redis connection on an event loop. add appends a batch to the output and
 * posts a flush, onReadable matches incoming replies to the batches in inflight_ by order alone,
 * and one timer watches for lack of progress. A transport or protocol failure goes through
 * failAll, which ends every batch in flight. Callbacks carry the value of gen_ from when they were
 * armed and do nothing once it has moved on. Dialing happens on a separate thread that hands its
 * result back by a post to the loop.
 */
#include "redis/loop_conn.h"

#include <thread>

namespace ondrel::redis::detail {

void LoopConn::reset() {
  state = State::kClosed;
  c.reset();
  inflight_.clear();
  partial_.clear();
  // Makes callbacks armed for the old state stale, as failAll does.
  gen_++;
  flushPosted_ = readArmed_ = writeArmed_ = timerArmed_ = false;
}

void LoopConn::finish(Batch& b, std::vector<Reply> replies, Error error) {
  b.deliver(std::move(replies), std::move(error));
}

void LoopConn::failAll(const Error& e) {
  if (c) {
    // Forget comes before Close, because a closed descriptor's number can be reused at once and
    // the loop would then watch the wrong socket.
    if (c->IsOpen()) loop->Forget(c->fd());
    c->Close();
  }
  std::deque<std::shared_ptr<Batch>> gone;
  // The queue is emptied and the state settled before any batch is finished, so whatever a
  // delivery sets off meets a closed connection with nothing in flight.
  gone.swap(inflight_);
  partial_.clear();
  state = State::kClosed;
  gen_++;
  flushPosted_ = readArmed_ = writeArmed_ = timerArmed_ = false;
  for (auto& b : gone) finish(*b, {}, e);
}

void LoopConn::startDial() {
  auto now = Clock::now();
  if (now < nextDial_) return;
  state = State::kDialing;
  try {
    std::thread([self = shared_from_this(), lp = loop] {
      auto conn = std::make_shared<Connection>();
      Error e = conn->Dial(self->shared->opts.addr, Clock::now() + self->shared->opts.dialTimeout,
                           self->shared->stopFd);
      (e.failed() ? self->shared->connectFailures : self->shared->connects).fetch_add(1);
      auto install = [self, conn, e] {
        // The state may have changed while the dial ran, for example through ShutDown. The new
        // connection is then dropped along with this callback.
        if (self->state != State::kDialing) return;
        if (e.failed() || self->shared->closed.load() || self->shut_) {
          self->state = State::kClosed;
          // Failed dials are at least 100 ms apart; until then add just returns false and the
          // batches go elsewhere.
          self->nextDial_ = Clock::now() + std::chrono::milliseconds(100);
          return;
        }
        self->c = conn;
        self->state = State::kOpen;
        // Armed even with nothing in flight, so that a close by the server is noticed while idle.
        self->armRead();
      };
      (void)lp->Post(std::move(install));
    }).detach();
  } catch (...) {
    state = State::kClosed;
    nextDial_ = now + std::chrono::milliseconds(100);
  }
}

void LoopConn::armRead() {
  if (readArmed_ || state != State::kOpen) return;
  readArmed_ = true;
  loop->WhenReadable(c->fd(), [self = shared_from_this(), g = gen_] {
    if (g == self->gen_) self->onReadable();
  });
}

void LoopConn::armTimer() {
  if (state != State::kOpen) return;
  if (inflight_.empty() && c->Pending() == 0) return;
  auto due =
      lastProgress_ + (c->Pending() > 0 ? shared->opts.writeTimeout : shared->opts.readTimeout);
  // Only a sooner limit replaces an armed timer. With a read limit of 3 s and a write limit of 1
  // s, new output replaces a timer due at 3 s by one at 1 s. The reverse leaves the early timer in
  // place, and onTimer arms the rest.
  if (timerArmed_ && armedAt_ <= due) return;
  timerArmed_ = true;
  armedAt_ = due;
  loop->At(due, [self = shared_from_this(), g = gen_, t = ++timerGen_] {
    if (g != self->gen_ || t != self->timerGen_) return;  // closed since, or re-armed earlier
    self->timerArmed_ = false;
    self->onTimer();
  });
}

void LoopConn::onTimer() {
  if (state != State::kOpen || (inflight_.empty() && c->Pending() == 0)) return;
  auto limit = c->Pending() > 0 ? shared->opts.writeTimeout : shared->opts.readTimeout;
  if (Clock::now() - lastProgress_ >= limit) return failAll(TimeoutError());
  armTimer();
}

void LoopConn::flush() {
  // Cleared first, so a batch added after this point can post a flush of its own.
  flushPosted_ = false;
  if (state != State::kOpen || c->Pending() == 0) return;
  auto w = c->WriteSome();
  if (w.failed()) return failAll(w.error());
  if (*w) lastProgress_ = Clock::now();
  if (c->Pending() > 0 && !writeArmed_) {
    writeArmed_ = true;
    loop->WhenWritable(c->fd(), [self = shared_from_this(), g = gen_] {
      if (g != self->gen_) return;
      self->writeArmed_ = false;
      self->flush();
    });
  }
  armTimer();
}

void LoopConn::onReadable() {
  readArmed_ = false;
  auto rd = c->ReadSome();
  if (rd.failed()) return failAll(rd.error());  // idle and closed by the server: nobody told
  if (*rd) {
    lastProgress_ = Clock::now();
    for (;;) {
      Reply r;
      auto got = c->TakeReply(&r);
      if (got.failed()) return failAll(got.error());
      if (!*got) break;
      if (inflight_.empty()) return failAll(ProtocolError());  // nobody asked for it
      partial_.push_back(std::move(r));
      // Replies come in the order of the commands: with batches of 2 and 1 in flight, the first
      // two replies finish the first batch and the third the second. A batch must therefore ask
      // for at least one reply, or it would never match.
      if (partial_.size() == inflight_.front()->count) {
        auto b = std::move(inflight_.front());
        inflight_.pop_front();
        std::vector<Reply> replies;
        replies.swap(partial_);
        finish(*b, std::move(replies), Ok());
      }
    }
  }
  armRead();
}

bool LoopConn::add(const std::shared_ptr<Batch>& b) {
  if (state != State::kOpen) {
    if (state == State::kClosed && !shut_) startDial();
    return false;
  }
  // An idle connection's last progress may be long past, and without this the timer would fail the
  // new batch at once.
  if (inflight_.empty() && c->Pending() == 0) lastProgress_ = Clock::now();
  {
    MutexLock l(b->mu);
    b->AppendTo(*c);
  }
  // The queue must keep the order in which batches were appended to the output.
  inflight_.push_back(b);
  // One post serves all batches added before it runs, so they share a write.
  if (!flushPosted_) {
    flushPosted_ = true;
    (void)loop->Post([self = shared_from_this(), g = gen_] {
      if (g == self->gen_) self->flush();
    });
  }
  armTimer();
  return true;
}

void LoopConn::ShutDown() {
  // Set before the batches fail, so that no later add starts a dial. The event comes last and
  // tells Pool::Close that they have all ended.
  shut_ = true;
  failAll(ClosedError());
  shutEvent.Set();
}

}  // namespace ondrel::redis::detail
