#include "http/blocking.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/wait.h"

namespace ondrel::http {

struct BlockingCall::Job {
  std::function<void()> fn;
  std::exception_ptr thrown;
  Event done;
  bool taken = false;  // guarded by the pool's mutex: a thread began it
};

namespace {

constexpr auto kIdleExit = std::chrono::seconds(60);
// Threads kept however long they idle: a burst of short jobs (the status query and open of a
// file to serve) queues for them instead of starting threads.
constexpr size_t kKept = 4;
// A job finding every thread busy waits for one of them while the threads go on beginning
// jobs (short work ends well within this); when none has begun one for this long, a thread is
// started for it. At most one thread starts per period, so a stall seen by many waiters at
// once (or threads only slow to be scheduled on a loaded machine) adds one thread, not one per
// waiter.
constexpr auto kGrowAfter = std::chrono::milliseconds(5);

using Clock = std::chrono::steady_clock;

using Job = BlockingCall::Job;

BlockingPoolLimits DefaultLimits() {
  size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return {std::clamp<size_t>(4 * cores, 16, 64), 1024};
}

// Process-wide pool. The first job starts the kept threads; more start, up to the bound, only
// for work that would otherwise wait on long jobs, and those leave after a minute idle. Jobs
// beyond the running ones wait in a bounded queue. Never destroyed: a pool thread may still be
// running when static destructors run at exit.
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
    size_t want = threads_ < Kept() ? Kept() - threads_ : 0;
    // Every thread busy and none began a job lately: they are held by long work.
    if (want == 0 && idle_ == 0 && stalledLocked()) want = 1;
    if (want == 0) return true;  // a running thread takes it soon, or Waited() acts
    if (growLocked(lk, want)) return true;
    // No thread for it: it may wait for a running one, else it is refused.
    if (threads_ > 0) return true;
    q_.erase(std::find(q_.begin(), q_.end(), job));
    return false;
  }

  // The waiter of `job` calls this when the job has waited kGrowAfter without being begun.
  // Threads that keep beginning jobs are busy with short work that goes on draining the queue;
  // when none began one meanwhile, every thread is held by long work and one more is started
  // (within the bound). Returns whether the job has been begun (then the caller simply waits
  // for its end).
  bool Waited(Job* job) {
    std::unique_lock lk(mu_);
    if (job->taken) return true;
    if (q_.size() > idle_ && stalledLocked()) (void)growLocked(lk, 1);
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
  size_t Threads() {
    std::lock_guard lk(mu_);
    return threads_;
  }

 private:
  size_t Kept() const { return std::min(kKept, limits_.threads); }

  bool stalledLocked() const { return Clock::now() - lastProgress_ >= kGrowAfter; }

  // Starts up to `want` threads within the bound; true when at least one started. Requires
  // mu_ held through `lk`; unlocks it around the starts.
  bool growLocked(std::unique_lock<std::mutex>& lk, size_t want) {
    want = std::min(want, limits_.threads > threads_ ? limits_.threads - threads_ : 0);
    if (want == 0) return false;
    threads_ += want;
    lastProgress_ = Clock::now();  // the new threads begin jobs soon
    lk.unlock();
    size_t started = 0;
    while (started < want && Start()) ++started;
    lk.lock();
    threads_ -= want - started;
    return started > 0;
  }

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
        if (timedOut && q_.empty() && threads_ > Kept()) {
          --threads_;
          return;
        }
      }
      Job* job = q_.front();
      q_.pop_front();
      job->taken = true;
      lastProgress_ = Clock::now();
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
  std::deque<Job*> q_;            // guarded by mu_
  size_t running_ = 0;            // guarded by mu_: jobs being run
  size_t idle_ = 0;               // guarded by mu_: threads waiting for a job
  size_t threads_ = 0;            // guarded by mu_
  // Guarded by mu_: when a thread last began a job or the pool last started threads.
  Clock::time_point lastProgress_;
  BlockingPoolLimits limits_ = DefaultLimits();  // guarded by mu_
};

}  // namespace

const Error& ServerBusy() {
  static const Error e = Error::Busy("server busy");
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

BlockingCall::BlockingCall() = default;

BlockingCall::~BlockingCall() {
  try {
    Wait();
  } catch (...) {  // NOLINT(bugprone-empty-catch): the owner did not ask for the outcome
  }
}

Error BlockingCall::Start(std::function<void()> fn) {
  Wait();
  job_ = std::make_unique<Job>();  // a fresh record: its Event is one-shot
  job_->fn = std::move(fn);
  log::Flush();  // what the caller logged comes before what the job logs
  if (!Pool::Get().Submit(job_.get())) {
    job_.reset();
    LogServerBusy("blocking pool full");
    return ServerBusy();
  }
  return Ok();
}

void BlockingCall::Wait() {
  if (!job_) return;
  // Short work is done before the first deadline; work queued behind long jobs asks for a
  // thread of its own.
  while (!job_->done.WaitUntil(Clock::now() + kGrowAfter)) {
    if (Pool::Get().Waited(job_.get())) break;
  }
  job_->done.Wait();
  const std::unique_ptr<Job> job = std::move(job_);  // ended: nothing to wait for any more
  if (job->thrown) std::rethrow_exception(job->thrown);
}

Error RunBlocking(std::function<void()> fn) {
  BlockingCall call;
  if (Error e = call.Start(std::move(fn)); e.failed()) return e;
  call.Wait();
  return Ok();
}

void ReplyServerBusy(ResponseWriter& w) {
  LogServerBusy("request refused");
  PlainError(w, ServerBusy().message(), 503);
}

BlockingPoolLimits GetBlockingPoolLimits() { return Pool::Get().Limits(); }

void SetBlockingPoolLimits(BlockingPoolLimits limits) { Pool::Get().SetLimits(limits); }

size_t BlockingPoolThreads() { return Pool::Get().Threads(); }

namespace {
// Placeholder until the pool owns its threads.
struct PoolComponent : Component {
  Error Start() override { return Ok(); }
  void Stop() override {}
};
}  // namespace

Component& BlockingPoolComponent() {
  static PoolComponent c;
  return c;
}

}  // namespace ondrel::http
