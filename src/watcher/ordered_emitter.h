#pragma once

// The scanner's ordered output: events in walk order, their hashes computed ahead.

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "watcher/event.h"
#include "watcher/midhash.h"
#include "watcher/state.h"

namespace ondrel::watcher {

// Events of one scan in walk order, with their hashes computed ahead on the pool: at most
// `window` files are in flight, and an event goes out only when every earlier one has. Small
// files travel to the pool in batches (one hand-over per batch), larger ones one by one.
class OrderedEmitter {
 public:
  // Hashes of some files, computed by one pool job.
  struct Job {
    std::vector<std::string> paths;
    std::vector<std::string> hashes;  // empty where the hash failed
    std::future<void> done;
    bool submitted = false;
  };
  struct Item {
    FileEvent event;
    std::string key;
    FileState state;
    std::shared_ptr<Job> job;  // null: no hash, or already computed
    size_t index = 0;
  };
  using Submit = std::function<std::future<void>(std::function<void()>)>;
  using Emit = std::function<void(Item&)>;

  static constexpr size_t kBatch = 64;

  // `submit` empty: every hash is computed in the calling thread.
  OrderedEmitter(Submit submit, size_t window, Emit emit)
      : submit_(std::move(submit)), window_(window), emit_(std::move(emit)) {}

  // Queues one file; `hashPath` empty: no hash. `small`: batched with other small files.
  void Add(FileEvent event, std::string key, FileState state, std::string hashPath, bool small) {
    Item it{std::move(event), std::move(key), std::move(state), nullptr, 0};
    if (!hashPath.empty()) {
      if (!submit_) {
        auto h = ComputeMidHash256(hashPath);
        if (h.ok()) it.event.MidHash256 = std::move(h.value());
      } else if (small) {
        if (!open_) open_ = std::make_shared<Job>();
        it.job = open_;
        it.index = open_->paths.size();
        open_->paths.push_back(std::move(hashPath));
        if (open_->paths.size() == kBatch) submitOpen();
      } else {
        auto job = std::make_shared<Job>();
        job->paths.push_back(std::move(hashPath));
        it.job = job;
        submit(*job);
      }
    }
    pending_.push_back(std::move(it));
    drain();
  }
  void Finish() {
    submitOpen();
    while (!pending_.empty()) emitFront();
  }

 private:
  void submit(Job& job) {
    job.hashes.resize(job.paths.size());
    job.done = submit_([&job] {
      for (size_t i = 0; i < job.paths.size(); i++) {
        auto h = ComputeMidHash256(job.paths[i]);
        if (h.ok()) job.hashes[i] = std::move(h.value());
      }
    });
    job.submitted = true;
  }
  void submitOpen() {
    if (open_) submit(*open_);
    open_.reset();
  }
  bool ready(const Item& it) const {
    return !it.job || (it.job->submitted &&
                       it.job->done.wait_for(std::chrono::seconds(0)) == std::future_status::ready);
  }
  void drain() {
    while (!pending_.empty()) {
      if (!ready(pending_.front()) && pending_.size() < window_) return;
      emitFront();
    }
  }
  void emitFront() {
    Item& f = pending_.front();
    if (f.job) {
      if (!f.job->submitted) submitOpen();
      f.job->done.wait();
      f.event.MidHash256 = std::move(f.job->hashes[f.index]);
    }
    f.state.MidHash = f.event.MidHash256;
    emit_(f);
    pending_.pop_front();
  }

  Submit submit_;
  size_t window_;
  Emit emit_;
  std::deque<Item> pending_;
  std::shared_ptr<Job> open_;  // the batch of small files being filled
};

}  // namespace ondrel::watcher
