#include "http/blocking.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <list>
#include <thread>
#include <utility>
#include <vector>

#include "base/cores.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/wait.h"
#include "http/log_tag.h"

namespace ondrel::http {

struct BlockingCall::Job {
  std::function<void()> fn;
  std::exception_ptr thrown;
  Event done;
  bool taken = false;  // a thread began it (guarded by the pool's mutex)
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

// How long Stop waits for running jobs (which should watch their stop tokens) to end.
constexpr auto kStopBound = std::chrono::milliseconds(2000);

using Clock = std::chrono::steady_clock;

using Job = BlockingCall::Job;

BlockingPoolLimits DefaultLimits() {
  // The cores of the affinity mask, not of the machine: under taskset or a cgroup's cpuset the
  // extra threads would only wait for the same cores.
  size_t cores = static_cast<size_t>(UsableCores());
  return {std::clamp<size_t>(4 * cores, 16, 64), 1024};
}

// Process-wide pool. The first job starts the kept threads; more start, up to the bound, only
// for work that would otherwise wait on long jobs, and those leave after a minute idle. Jobs
// beyond the running ones wait in a bounded queue. The pool owns its threads: a thread that
// leaves is joined by the next one that leaves, or by Start or Stop. Never destroyed: a pool
// thread may still be running (past Stop's bound) when static destructors run at exit.
class Pool {
 public:
  static Pool& Get() {
    static Pool* pool = new Pool();
    return *pool;
  }

  enum class Admission { kAccepted, kFull, kStopped };

  Admission Submit(Job* job) EXCLUDES(mu_) {
    MutexLock lk(mu_);
    if (stopping_) return Admission::kStopped;
    // Admitted work: jobs being run plus jobs waiting for a thread.
    if (running_ + q_.size() >= limits_.threads + limits_.queue) return Admission::kFull;
    q_.push_back(job);
    if (q_.size() <= idle_) {
      lk.Unlock();
      cv_.notify_one();
      return Admission::kAccepted;
    }
    size_t want = threads_ < Kept() ? Kept() - threads_ : 0;
    // Every thread busy and none began a job lately: they are held by long work.
    if (want == 0 && idle_ == 0 && stalledLocked()) want = 1;
    if (want == 0) return Admission::kAccepted;  // a running thread takes it soon, or Waited()
    if (growLocked(want)) return Admission::kAccepted;
    // No thread for it: it may wait for a running one, else it is refused.
    if (threads_ > 0) return Admission::kAccepted;
    q_.erase(std::find(q_.begin(), q_.end(), job));
    return Admission::kFull;
  }

  // The waiter of `job` calls this when the job has waited kGrowAfter without being begun.
  // Threads that keep beginning jobs are busy with short work that goes on draining the queue;
  // when none began one meanwhile, every thread is held by long work and one more is started
  // (within the bound). Returns whether the job has been begun (then the caller simply waits
  // for its end).
  bool Waited(Job* job) EXCLUDES(mu_) {
    MutexLock lk(mu_);
    if (job->taken) return true;
    if (!stopping_ && q_.size() > idle_ && stalledLocked()) (void)growLocked(1);
    return false;
  }

  // Takes work again after Stop (threads start with the next job) and joins the threads that
  // ended since.
  void Resume() EXCLUDES(mu_) {
    std::vector<std::thread> ended;
    {
      MutexLock lk(mu_);
      stopping_ = false;
      ended = takeEndedLocked();
    }
    for (std::thread& t : ended) t.join();
  }

  // Refuses new work; the running and queued jobs go on, and every thread leaves once the
  // queue is empty. Waits up to `bound` for that and joins the threads that left; a thread
  // still in a job then stays with the pool and is joined once it has left.
  void Stop(std::chrono::milliseconds bound) EXCLUDES(mu_) {
    std::vector<std::thread> ended;
    {
      MutexLock lk(mu_);
      stopping_ = true;
      cv_.notify_all();
      (void)leftCv_.wait_until(lk, Clock::now() + bound,
                               [&]() REQUIRES(mu_) { return threads_ == 0; });
      ended = takeEndedLocked();
    }
    for (std::thread& t : ended) t.join();
  }

  BlockingPoolLimits Limits() EXCLUDES(mu_) {
    MutexLock lk(mu_);
    return limits_;
  }
  void SetLimits(BlockingPoolLimits l) EXCLUDES(mu_) {
    MutexLock lk(mu_);
    limits_ = l;
  }
  size_t Threads() EXCLUDES(mu_) {
    MutexLock lk(mu_);
    return threads_;
  }

 private:
  struct Worker {
    std::thread thread;
    bool left = false;  // its loop has returned: joining it does not wait
  };

  size_t Kept() const REQUIRES(mu_) { return std::min(kKept, limits_.threads); }

  bool stalledLocked() const REQUIRES(mu_) { return Clock::now() - lastProgress_ >= kGrowAfter; }

  // Starts up to `want` threads within the bound; true when at least one started. Unlocks mu_
  // around the starts; a thread's record gets its handle only after that, so a record without
  // one is not joined yet.
  bool growLocked(size_t want) REQUIRES(mu_) {
    want = std::min(want, limits_.threads > threads_ ? limits_.threads - threads_ : 0);
    if (want == 0) return false;
    threads_ += want;
    lastProgress_ = Clock::now();  // the new threads begin jobs soon
    std::vector<Worker*> records;
    for (size_t i = 0; i < want; ++i) records.push_back(&workers_.emplace_back());
    mu_.unlock();
    std::vector<std::thread> started;
    started.reserve(want);
    for (Worker* w : records) {
      try {
        started.emplace_back([this, w] { Loop(*w); });
      } catch (...) {
        break;  // out of threads or memory: the caller answers "server busy"
      }
    }
    mu_.lock();
    for (size_t i = 0; i < records.size(); ++i) {
      if (i < started.size()) {
        records[i]->thread = std::move(started[i]);
      } else {
        workers_.remove_if([w = records[i]](const Worker& x) { return &x == w; });
      }
    }
    threads_ -= want - started.size();
    return !started.empty();
  }

  // The threads whose loops have returned, out of the pool's list, for joining without mu_.
  std::vector<std::thread> takeEndedLocked() REQUIRES(mu_) {
    std::vector<std::thread> ended;
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (!it->left || !it->thread.joinable()) {
        ++it;
        continue;
      }
      ended.push_back(std::move(it->thread));
      it = workers_.erase(it);
    }
    return ended;
  }

  void Loop(Worker& self) EXCLUDES(mu_) {
    for (std::thread& t : Serve(self)) t.join();
  }

  // Runs jobs until the thread leaves; returns the threads that left before it (they are past
  // their last use of the pool) for it to join. Its own is joined by the next to leave.
  std::vector<std::thread> Serve(Worker& self) EXCLUDES(mu_) {
    MutexLock lk(mu_);
    for (;;) {
      while (q_.empty()) {
        if (stopping_) return leaveLocked(self);
        ++idle_;
        bool timedOut = cv_.wait_until(lk, Clock::now() + kIdleExit) == std::cv_status::timeout;
        --idle_;
        if (timedOut && q_.empty() && threads_ > Kept()) return leaveLocked(self);
      }
      Job* job = q_.front();
      q_.pop_front();
      job->taken = true;
      lastProgress_ = Clock::now();
      ++running_;
      lk.Unlock();
      try {
        job->fn();
      } catch (...) {
        job->thrown = std::current_exception();
      }
      job->done.Set();  // the waiter may free the job from here on
      lk.Lock();
      --running_;
    }
  }

  std::vector<std::thread> leaveLocked(Worker& self) REQUIRES(mu_) {
    std::vector<std::thread> ended = takeEndedLocked();
    --threads_;
    self.left = true;
    leftCv_.notify_all();
    return ended;
  }

  Mutex mu_;
  CondVar cv_;      // a job was queued, or the pool stops
  CondVar leftCv_;  // a thread left
  std::deque<Job*> q_ GUARDED_BY(mu_);
  size_t running_ GUARDED_BY(mu_) = 0;  // jobs being run
  size_t idle_ GUARDED_BY(mu_) = 0;     // threads waiting for a job
  size_t threads_ GUARDED_BY(mu_) = 0;  // threads whose loops have not returned
  // Every pool thread not yet joined; a list, so a record stays where its thread knows it.
  std::list<Worker> workers_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;  // Stop was called and Start not since
  // When a thread last began a job or the pool last started threads.
  Clock::time_point lastProgress_ GUARDED_BY(mu_);
  BlockingPoolLimits limits_ GUARDED_BY(mu_) = DefaultLimits();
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
  LOGF("{} {}: server busy", kLogTag, what);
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
  switch (Pool::Get().Submit(job_.get())) {
    case Pool::Admission::kAccepted:
      return Ok();
    case Pool::Admission::kFull:
      LogServerBusy("blocking pool full");
      break;
    case Pool::Admission::kStopped:
      break;  // the service is stopping: nothing to report
  }
  job_.reset();
  return ServerBusy();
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
struct PoolComponent : Component {
  Error Start() override {
    Pool::Get().Resume();
    return Ok();
  }
  void Stop() override { Pool::Get().Stop(kStopBound); }
};
}  // namespace

Component& BlockingPoolComponent() {
  static PoolComponent c;
  return c;
}

}  // namespace ondrel::http
