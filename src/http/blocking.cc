#include "http/blocking.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/wait.h"

namespace ondrel::http {

namespace {

constexpr auto kIdleExit = std::chrono::seconds(60);

struct Job {
  std::function<void()> fn;
  std::exception_ptr thrown;
  Event done;
};

BlockingPoolLimits DefaultLimits() {
  size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return {std::clamp<size_t>(4 * cores, 16, 64), 1024};
}

// Process-wide pool. Threads start on demand up to the bound and leave after a minute idle;
// jobs beyond the running ones wait in a bounded queue. Never destroyed: a pool thread may
// still be running when static destructors run at exit.
class Pool {
 public:
  static Pool& Get() {
    static Pool* pool = new Pool();
    return *pool;
  }

  bool Submit(Job* job) {
    std::unique_lock lk(mu_);
    // Admitted work: jobs being run plus jobs waiting for a thread.
    if (running_ + q_.size() >= limits_.threads + limits_.queue) return false;
    q_.push_back(job);
    if (q_.size() <= idle_) {
      lk.unlock();
      cv_.notify_one();
      return true;
    }
    if (threads_ >= limits_.threads) return true;  // waits for a running thread
    ++threads_;
    lk.unlock();
    if (Start()) return true;
    lk.lock();
    --threads_;
    // No thread for it: it may wait for a running one, else it is refused.
    if (threads_ > 0) return true;
    q_.erase(std::find(q_.begin(), q_.end(), job));
    return false;
  }

  BlockingPoolLimits Limits() {
    std::lock_guard lk(mu_);
    return limits_;
  }
  void SetLimits(BlockingPoolLimits l) {
    std::lock_guard lk(mu_);
    limits_ = l;
  }

 private:
  bool Start() {
    try {
      std::thread([this] { Loop(); }).detach();
      return true;
    } catch (...) {
      return false;  // out of threads or memory: the caller answers "server busy"
    }
  }

  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      while (q_.empty()) {
        ++idle_;
        bool timedOut = cv_.wait_for(lk, kIdleExit) == std::cv_status::timeout;
        --idle_;
        if (timedOut && q_.empty()) {
          --threads_;
          return;
        }
      }
      Job* job = q_.front();
      q_.pop_front();
      ++running_;
      lk.unlock();
      try {
        job->fn();
      } catch (...) {
        job->thrown = std::current_exception();
      }
      job->done.Set();  // the waiter may free the job from here on
      lk.lock();
      --running_;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> q_;      // guarded by mu_
  size_t idle_ = 0;         // guarded by mu_: threads waiting for a job
  size_t threads_ = 0;      // guarded by mu_
  size_t running_ = 0;      // guarded by mu_: jobs being run
  BlockingPoolLimits limits_ = DefaultLimits();  // guarded by mu_
};

}  // namespace

const Error& ServerBusy() {
  static const Error e("server busy");
  return e;
}

void LogServerBusy(const char* what) {
  static std::atomic<int64_t> lastSecond{-1};
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
  int64_t last = lastSecond.load(std::memory_order_relaxed);
  if (last == now || !lastSecond.compare_exchange_strong(last, now)) return;
  LOGF("[HTTP] {}: server busy", what);
}

Error RunBlocking(std::function<void()> fn) {
  Job job;
  job.fn = std::move(fn);
  log::Flush();  // what the caller logged comes before what the job logs
  if (!Pool::Get().Submit(&job)) {
    LogServerBusy("blocking pool full");
    return ServerBusy();
  }
  job.done.Wait();
  if (job.thrown) std::rethrow_exception(job.thrown);
  return Ok();
}

void ReplyServerBusy(ResponseWriter& w) {
  LogServerBusy("request refused");
  PlainError(w, ServerBusy().message(), 503);
}

BlockingPoolLimits GetBlockingPoolLimits() { return Pool::Get().Limits(); }

void SetBlockingPoolLimits(BlockingPoolLimits limits) { Pool::Get().SetLimits(limits); }

}  // namespace ondrel::http
