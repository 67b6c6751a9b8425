/*
 * Lets hashes finish in any order while the events leave in the order they were added. Add ties an
 * item to a job and queues it, drain emits from the front as far as hashes are ready, and Finish
 * has to be called last, or queued items are never emitted. The queue belongs to the calling
 * thread; only the submitted lambda runs elsewhere.
 */
#include "watcher/ordered_emitter.h"

#include <chrono>

#include "watcher/midhash.h"

namespace ondrel::watcher {

void OrderedEmitter::Add(FileEvent event, std::string key, FileState state, std::string hashPath,
                         bool small) {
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
void OrderedEmitter::Finish() {
  submitOpen();
  while (!pending_.empty()) emitFront();
}

void OrderedEmitter::submit(Job& job) {
  job.hashes.resize(job.paths.size());
  // The lambda holds a bare reference: the items in pending_ keep the Job alive, and emitFront
  // pops one only after waiting for `done`.
  job.done = submit_([&job] {
    for (size_t i = 0; i < job.paths.size(); i++) {
      auto h = ComputeMidHash256(job.paths[i]);
      if (h.ok()) job.hashes[i] = std::move(h.value());
    }
  });
  job.submitted = true;
}
void OrderedEmitter::submitOpen() {
  if (open_) submit(*open_);
  open_.reset();
}
bool OrderedEmitter::ready(const Item& it) const {
  return !it.job || (it.job->submitted &&
                     it.job->done.wait_for(std::chrono::seconds(0)) == std::future_status::ready);
}
void OrderedEmitter::drain() {
  while (!pending_.empty()) {
    // With a window of 128, up to 127 items may wait; the 128th makes Add block on the front
    // item's hash.
    if (!ready(pending_.front()) && pending_.size() < window_) return;
    emitFront();
  }
}
void OrderedEmitter::emitFront() {
  Item& f = pending_.front();
  if (f.job) {
    // The front item may sit in the batch still being filled, whose `done` is not yet a valid
    // future to wait on.
    if (!f.job->submitted) submitOpen();
    f.job->done.wait();
    f.event.MidHash256 = std::move(f.job->hashes[f.index]);
  }
  f.state.MidHash = f.event.MidHash256;
  emit_(f);
  pending_.pop_front();
}

}  // namespace ondrel::watcher
