#include "http/coroutine.h"

#include <boost/asio/post.hpp>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "base/mutex.h"

namespace ondrel::http {
// A read buffer whose receive, when it comes back short, tells the reactor that the socket is
// drained: the next read then waits for the socket's next readiness edge instead of trying the
// read first (a failed system call on nearly every keep-alive request).
struct DrainingBuffer {
  asio::mutable_buffer b;
  using value_type = asio::mutable_buffer;
  using const_iterator = const asio::mutable_buffer*;
  const asio::mutable_buffer* begin() const { return &b; }
  const asio::mutable_buffer* end() const { return &b + 1; }
};
}  // namespace ondrel::http

namespace boost::asio::detail {
// The receive operation of a DrainingBuffer: Asio's own for a stream socket, but a short read
// reports the socket exhausted, as Asio's reports only the end of the stream.
template <>
class reactive_socket_recv_op_base<ondrel::http::DrainingBuffer> : public reactor_op {
 public:
  reactive_socket_recv_op_base(const boost::system::error_code& successEc, socket_type socket,
                               socket_ops::state_type state,
                               const ondrel::http::DrainingBuffer& buffers,
                               socket_base::message_flags flags, func_type completeFunc)
      : reactor_op(successEc, &reactive_socket_recv_op_base::do_perform, completeFunc),
        socket_(socket),
        state_(state),
        buffer_(buffers.b),
        flags_(flags) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    if (!socket_ops::non_blocking_recv1(o->socket_, o->buffer_.data(), o->buffer_.size(), o->flags_,
                                        (o->state_ & socket_ops::stream_oriented) != 0, o->ec_,
                                        o->bytes_transferred_)) {
      return not_done;
    }
    if (o->ec_) return done;
    return o->bytes_transferred_ < o->buffer_.size() ? done_and_exhausted : done;
  }

 private:
  socket_type socket_;
  socket_ops::state_type state_;
  boost::asio::mutable_buffer buffer_;
  socket_base::message_flags flags_;
};
}  // namespace boost::asio::detail

namespace ondrel::http {

namespace {

// The usable part of a stack (above its guard page) is marked addressable.
void ClearShadow([[maybe_unused]] const boost::context::stack_context& sc) {
#if defined(__SANITIZE_ADDRESS__)
  size_t page = boost::context::stack_traits::page_size();
  auto* top = static_cast<char*>(sc.sp);
  ASAN_UNPOISON_MEMORY_REGION(top - sc.size + page, sc.size - page);
#endif
}

}  // namespace

boost::context::stack_context CoroutineStack::allocate() {
  boost::context::stack_context sc = inner_.allocate();
  ClearShadow(sc);
  return sc;
}

void CoroutineStack::deallocate(boost::context::stack_context& sc) noexcept {
  ClearShadow(sc);
  inner_.deallocate(sc);
}

// What a late Wake or a timer handler may touch after the coroutine ended: it holds no Asio
// object, and `alive` says whether `self` may still be used.
struct Coroutine::State {
  Mutex mu;
  bool alive GUARDED_BY(mu) = true;
  bool woken GUARDED_BY(mu) = false;  // Wake since the last Suspend returned
  bool suspended GUARDED_BY(mu) = false;
  bool posted GUARDED_BY(mu) = false;  // a resume is on its way
  Coroutine* self = nullptr;
};

namespace {

// Timers far in the future instead of the end of time (no overflow in the timer queue).
SteadyTime Bounded(SteadyTime t) {
  auto far = Clock::now() + std::chrono::hours(24 * 365);
  return t > far ? far : t;
}

}  // namespace

Coroutine::Coroutine(asio::io_context& ctx, asio::yield_context yield)
    : ctx_(ctx), yield_(std::move(yield)), st_(std::make_shared<State>()), watch_(ctx) {
  st_->self = this;
  Enter();
}

Coroutine::~Coroutine() {
  Leave();
  MutexLock lk(st_->mu);
  st_->alive = false;
}

void Coroutine::Enter() { scope_.emplace(this); }

void Coroutine::Leave() { scope_.reset(); }

void Coroutine::Suspend(SteadyTime deadline) {
  {
    MutexLock lk(st_->mu);
    if (st_->woken) {
      st_->woken = false;
      return;
    }
    st_->suspended = true;
  }
  // No timer of its own: the watchdog, whose timer most waits leave as it is, ends the wait at
  // the deadline.
  suspendWatch_ = true;
  ArmWatch(deadline);
  Leave();
  asio::async_initiate<const asio::yield_context&, void()>(
      [this](ResumeHandler h) { resume_.emplace(std::move(h)); }, yield_);
  Enter();
  suspendWatch_ = false;
  MutexLock lk(st_->mu);
  st_->suspended = false;
  st_->woken = false;
}

void Coroutine::resumeWait() {
  if (!resume_) return;
  ResumeHandler h = std::move(*resume_);
  resume_.reset();
  h();  // runs the coroutine until its next wait
}

void Coroutine::Wake() {
  MutexLock lk(st_->mu);
  st_->woken = true;
  if (!st_->suspended || st_->posted || !st_->alive) return;
  st_->posted = true;
  // Resumed from its loop, also when woken on its own thread (a Redis reply read by this loop):
  // the caller is inside other work of the loop then. A post from the loop's own thread goes to
  // the thread's private queue.
  asio::post(ctx_, [st = st_] {
    Coroutine* self;
    {
      MutexLock g(st->mu);
      st->posted = false;
      if (!st->alive) return;
      self = st->self;
    }
    self->resumeWait();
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
      MutexLock g(st->mu);
      if (!st->alive) return;
      self = st->self;
    }
    if (gen != self->watchGen_) return;
    self->watchArmed_ = false;
    if (self->watchSock_ == nullptr && !self->suspendWatch_) return;  // the next wait re-arms
    if (Clock::now() < self->watchDeadline_) {
      self->ArmWatch(self->watchDeadline_);
    } else if (self->watchSock_ != nullptr) {
      self->watchTimedOut_ = true;
      boost::system::error_code ignored;
      self->watchSock_->cancel(ignored);
    } else {
      self->resumeWait();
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
  size_t got = sock.async_read_some(DrainingBuffer{asio::buffer(p, n)}, yield_[ec]);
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
