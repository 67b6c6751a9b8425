/*
 * Shares one locked job queue among the threads: Submit appends at the back, and each thread loops
 * in run, taking from the front.
 */
#include "watcher/hash_pool.h"

#include <utility>

namespace ondrel::watcher {

HashPool::HashPool(unsigned threads) {
  for (unsigned i = 0; i < threads; i++) threads_.emplace_back([this] { run(); });
}

HashPool::~HashPool() {
  {
    MutexLock lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

std::future<void> HashPool::Submit(std::function<void()> fn) {
  std::packaged_task<void()> task(std::move(fn));
  auto f = task.get_future();
  {
    MutexLock lk(mu_);
    jobs_.push_back(std::move(task));
  }
  cv_.notify_one();
  return f;
}

void HashPool::run() {
  for (;;) {
    std::packaged_task<void()> job;
    {
      MutexLock lk(mu_);
      cv_.wait(lk, [this] {
        mu_.AssertHeld();
        return stopping_ || !jobs_.empty();
      });
      // An empty queue here means stopping_ is set; while jobs remain, the thread keeps taking
      // them.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs without the lock, so other threads can take jobs meanwhile.
    job();
  }
}

}  // namespace ondrel::watcher
