#pragma once

// The scanner's hash threads.

#include <deque>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace ondrel::watcher {

// A fixed set of threads that run jobs (hash computations) in the order they were submitted.
// The destructor runs the jobs still queued, then ends the threads.
class HashPool {
 public:
  explicit HashPool(unsigned threads);
  ~HashPool();
  HashPool(const HashPool&) = delete;
  HashPool& operator=(const HashPool&) = delete;

  size_t size() const { return threads_.size(); }
  // Queues `fn`; the future is ready once it has run.
  std::future<void> Submit(std::function<void()> fn) EXCLUDES(mu_);

 private:
  void run() EXCLUDES(mu_);

  Mutex mu_;
  CondVar cv_;
  std::deque<std::packaged_task<void()>> jobs_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace ondrel::watcher
