#include "redis/loop_conn.h"

#include <thread>

namespace ondrel::redis::detail {

void LoopConn::reset() {
  state = State::kClosed;
  c.reset();
  inflight.clear();
  partial.clear();
  gen++;
  flushPosted = readArmed = writeArmed = timerArmed = false;
}

void LoopConn::finish(Batch& b, std::vector<Reply> replies, Error error) {
  b.deliver(std::move(replies), std::move(error));
}

void LoopConn::failAll(const Error& e) {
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

void LoopConn::startDial() {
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

void LoopConn::armRead() {
  if (readArmed || state != State::kOpen) return;
  readArmed = true;
  loop->WhenReadable(c->fd(), [self = shared_from_this(), g = gen] {
    if (g == self->gen) self->onReadable();
  });
}

void LoopConn::armTimer() {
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

void LoopConn::onTimer() {
  if (state != State::kOpen || (inflight.empty() && c->Pending() == 0)) return;
  auto limit = c->Pending() > 0 ? shared->opts.writeTimeout : shared->opts.readTimeout;
  if (Clock::now() - lastProgress >= limit) return failAll(TimeoutError());
  armTimer();
}

void LoopConn::flush() {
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

void LoopConn::onReadable() {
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
      if (inflight.empty()) return failAll(ProtocolError());  // nobody asked for it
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

bool LoopConn::add(const std::shared_ptr<Batch>& b) {
  if (state != State::kOpen) {
    if (state == State::kClosed && !shut) startDial();
    return false;
  }
  if (inflight.empty() && c->Pending() == 0) lastProgress = Clock::now();
  {
    MutexLock l(b->mu);
    b->appendTo(*c);
  }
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

void LoopConn::shutDown() {
  shut = true;
  failAll(ClosedError());
  shutEvent.Set();
}

}  // namespace ondrel::redis::detail
