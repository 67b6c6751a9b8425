#include "http/event_loop.h"

#include <atomic>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <list>
#include <thread>
#include <unordered_map>

#include "base/mutex.h"
#include "base/notify.h"

namespace ondrel::http {

namespace asio = boost::asio;

namespace {

class IoEventLoop final : public EventLoop {
 public:
  explicit IoEventLoop(asio::io_context& ctx) : ctx_(&ctx) {}

  bool Post(std::function<void()> fn) override {
    // End runs on the loop's thread: a post from there has nothing to be ordered against.
    if (InLoop()) return post(std::move(fn));
    MutexLock l(mu_);
    return post(std::move(fn));
  }

  void WhenReadable(int fd, std::function<void()> fn) override {
    wait(fd, asio::posix::stream_descriptor::wait_read, std::move(fn));
  }
  void WhenWritable(int fd, std::function<void()> fn) override {
    wait(fd, asio::posix::stream_descriptor::wait_write, std::move(fn));
  }

  void At(SteadyTime t, std::function<void()> fn) override {
    if (ended_.load(std::memory_order_acquire)) return;
    auto far = std::chrono::steady_clock::now() + std::chrono::hours(24 * 365);
    timers_.emplace_front(*ctx_);
    auto it = timers_.begin();
    // A deadline more than 365 days away is cut to that, which keeps the time arithmetic in range
    // even for SteadyTime's maximum.
    it->expires_at(t > far ? far : t);
    it->async_wait([this, it, fn = std::move(fn)](const boost::system::error_code& ec) {
      if (ec) return;  // cancelled by End: `this` may be all that is left
      // List iterators survive changes to other elements, so `it` is still this timer, whatever
      // was added or erased meanwhile.
      timers_.erase(it);
      fn();
    });
  }

  void Forget(int fd) override {
    if (ended_.load(std::memory_order_acquire)) return;
    auto it = descs_.find(fd);
    if (it == descs_.end()) return;
    boost::system::error_code ec;
    // The release that follows hands fd back unclosed; destroying the object while it held fd
    // would close the owner's descriptor.
    it->second->cancel(ec);
    (void)it->second->release();
    descs_.erase(it);
  }

  bool InLoop() const override { return std::this_thread::get_id() == thread_; }
  bool Ended() const override { return ended_.load(std::memory_order_acquire); }

  void SetThread() { thread_ = std::this_thread::get_id(); }

  void End() {
    {
      MutexLock l(mu_);
      ended_.store(true, std::memory_order_release);
    }
    for (auto& [fd, d] : descs_) {
      boost::system::error_code ec;
      d->cancel(ec);
      (void)d->release();
    }
    descs_.clear();
    // Cancelled handlers return at once without touching the list, should they ever run.
    for (auto& t : timers_) t.cancel();
    timers_.clear();
  }

 private:
  bool post(std::function<void()> fn) {
    if (ended_.load(std::memory_order_relaxed)) return false;
    asio::post(*ctx_, std::move(fn));
    return true;
  }

  void wait(int fd, asio::posix::stream_descriptor::wait_type type, std::function<void()> fn) {
    if (ended_.load(std::memory_order_acquire)) return;
    // One object per fd serves both directions. Each wait fires once, so the owner asks again for
    // the next readiness.
    auto it = descs_.find(fd);
    if (it == descs_.end()) {
      auto d = std::make_unique<asio::posix::stream_descriptor>(*ctx_);
      boost::system::error_code ec;
      d->assign(fd, ec);
      if (ec) {
        // Not pollable: report it as ready, so the owner's read or write sees the error.
        asio::post(*ctx_, std::move(fn));
        return;
      }
      it = descs_.emplace(fd, std::move(d)).first;
    }
    it->second->async_wait(type, [fn = std::move(fn)](const boost::system::error_code& ec) {
      if (!ec) fn();
    });
  }

  asio::io_context* ctx_;
  Mutex mu_;  // orders Post against End
  std::atomic<bool> ended_{false};
  std::thread::id thread_;
  // This loop's thread only.
  std::unordered_map<int, std::unique_ptr<asio::posix::stream_descriptor>> descs_;
  std::list<asio::steady_timer> timers_;
};

}  // namespace

std::shared_ptr<EventLoop> MakeIoEventLoop(asio::io_context& ctx) {
  return std::make_shared<IoEventLoop>(ctx);
}

void SetLoopThread(EventLoop& loop) {
  static_cast<IoEventLoop&>(loop).SetThread();
  notify::AttachLoop(loop);  // the loop's beat gates the service manager's watchdog
}

void EndIoEventLoop(EventLoop& loop) { static_cast<IoEventLoop&>(loop).End(); }

}  // namespace ondrel::http
