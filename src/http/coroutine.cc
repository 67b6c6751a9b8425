#include "http/coroutine.h"

#include <boost/asio/post.hpp>
#include <thread>

namespace ondrel::http {

// What a late Wake or a timer handler may touch after the coroutine ended: it holds no Asio
// object, and `alive` says whether `self` may still be used.
struct Coroutine::State {
  std::mutex mu;
  bool alive = true;      // guarded by mu
  bool woken = false;     // guarded by mu: Wake since the last Suspend returned
  bool suspended = false; // guarded by mu
  bool posted = false;    // guarded by mu: a resume is on its way
  Coroutine* self = nullptr;
  std::thread::id thread;  // the I/O thread the coroutine runs on
};

namespace {

// Timers far in the future instead of the end of time (no overflow in the timer queue).
SteadyTime Bounded(SteadyTime t) {
  auto far = Clock::now() + std::chrono::hours(24 * 365);
  return t > far ? far : t;
}

}  // namespace

Coroutine::Coroutine(asio::io_context& ctx, asio::yield_context yield)
    : ctx_(ctx),
      yield_(std::move(yield)),
      st_(std::make_shared<State>()),
      wakeTimer_(ctx),
      watch_(ctx) {
  st_->self = this;
  st_->thread = std::this_thread::get_id();
  Enter();
}

Coroutine::~Coroutine() {
  Leave();
  std::lock_guard lk(st_->mu);
  st_->alive = false;
}

void Coroutine::Enter() { scope_.emplace(this); }

void Coroutine::Leave() { scope_.reset(); }

void Coroutine::Suspend(SteadyTime deadline) {
  {
    std::lock_guard lk(st_->mu);
    if (st_->woken) {
      st_->woken = false;
      return;
    }
    st_->suspended = true;
  }
  wakeTimer_.expires_at(Bounded(deadline));
  boost::system::error_code ec;
  Leave();
  wakeTimer_.async_wait(yield_[ec]);
  Enter();
  std::lock_guard lk(st_->mu);
  st_->suspended = false;
  st_->woken = false;
}

void Coroutine::Wake() {
  std::lock_guard lk(st_->mu);
  st_->woken = true;
  if (!st_->suspended || st_->posted || !st_->alive) return;
  if (std::this_thread::get_id() == st_->thread) {
    // On the coroutine's own thread (a Redis reply read by this loop): the cancelled wait
    // resumes it from the loop, with no hop through the queue first.
    wakeTimer_.cancel();
    return;
  }
  st_->posted = true;
  // Resumed on its own thread: the timer it sleeps on is cancelled there.
  asio::post(ctx_, [st = st_] {
    Coroutine* self;
    {
      std::lock_guard g(st->mu);
      st->posted = false;
      if (!st->alive) return;
      self = st->self;
    }
    self->wakeTimer_.cancel();
  });
}

void Coroutine::ArmWatch(SteadyTime deadline) {
  watchDeadline_ = deadline;
  if (watchArmed_ && watchAt_ <= deadline) return;  // fires earlier and re-arms then
  watchAt_ = Bounded(deadline);
  watchArmed_ = true;
  uint64_t gen = ++watchGen_;
  watch_.expires_at(watchAt_);
  watch_.async_wait([st = st_, gen](const boost::system::error_code& ec) {
    if (ec) return;
    Coroutine* self;
    {
      std::lock_guard g(st->mu);
      if (!st->alive) return;
      self = st->self;
    }
    if (gen != self->watchGen_) return;
    self->watchArmed_ = false;
    if (self->watchSock_ == nullptr) return;  // not waiting: the next wait re-arms
    if (Clock::now() >= self->watchDeadline_) {
      self->watchTimedOut_ = true;
      boost::system::error_code ignored;
      self->watchSock_->cancel(ignored);
    } else {
      self->ArmWatch(self->watchDeadline_);
    }
  });
}

bool Coroutine::WaitSocket(tcp::socket& sock, tcp::socket::wait_type type, SteadyTime deadline) {
  lastTimedOut_ = false;
  if (Clock::now() >= deadline) {
    lastTimedOut_ = true;
    return false;
  }
  watchSock_ = &sock;
  watchTimedOut_ = false;
  ArmWatch(deadline);
  boost::system::error_code ec;
  Leave();
  sock.async_wait(type, yield_[ec]);
  Enter();
  watchSock_ = nullptr;
  if (watchTimedOut_) {
    lastTimedOut_ = true;
    return false;
  }
  return !ec;
}

size_t Coroutine::ReadSome(tcp::socket& sock, char* p, size_t n, SteadyTime deadline,
                           boost::system::error_code& ec) {
  lastTimedOut_ = false;
  if (Clock::now() >= deadline) {
    lastTimedOut_ = true;
    ec = asio::error::operation_aborted;
    return 0;
  }
  watchSock_ = &sock;
  watchTimedOut_ = false;
  ArmWatch(deadline);
  Leave();
  size_t got = sock.async_read_some(asio::buffer(p, n), yield_[ec]);
  Enter();
  watchSock_ = nullptr;
  if (watchTimedOut_) {
    lastTimedOut_ = true;
    if (!ec) ec = asio::error::operation_aborted;
    return got;  // bytes that came with the deadline still count
  }
  return got;
}

void Coroutine::YieldOnce() {
  Leave();
  asio::post(yield_);
  Enter();
}

}  // namespace ondrel::http
