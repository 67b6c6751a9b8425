#include "events/event_queue.h"

#include <utility>

namespace ondrel::events::detail {

void EventQueue::Open() {
  MutexLock l(mu_);
  accepting_ = true;
  draining_ = false;
  writerDone_ = false;
}

void EventQueue::Close() {
  {
    MutexLock l(mu_);
    accepting_ = false;  // wakes a feeder waiting for room
    draining_ = true;
  }
  roomCv_.notify_all();
  dataCv_.notify_all();
}

void EventQueue::Push(std::string data, size_t count) {
  MutexLock l(mu_);
  // At the bound nothing more is read from the subscription, so Redis holds what follows. A
  // batch larger than the whole bound still goes in once the queue is empty.
  roomCv_.wait(l, [&] {
    mu_.AssertHeld();
    return !accepting_ || queuedEntries_ == 0 || queuedBytes_ + data.capacity() <= maxBytes_;
  });
  if (!accepting_) return;
  if (!chunks_.empty() && chunks_.back().data.size() + data.size() <= kChunkBytes) {
    auto& tail = chunks_.back();
    size_t before = tail.data.capacity();
    tail.data.append(data);
    tail.count += count;
    queuedBytes_ += tail.data.capacity() - before;
  } else {
    queuedBytes_ += data.capacity();
    chunks_.push_back(Chunk{std::move(data), count});
  }
  queuedEntries_ += count;
  l.Unlock();
  dataCv_.notify_one();
}

bool EventQueue::Take(Chunk* out, std::stop_token st) {
  MutexLock l(mu_);
  dataCv_.wait(l, st, [&] {
    mu_.AssertHeld();
    return !chunks_.empty() || draining_;
  });
  if (chunks_.empty() || st.stop_requested()) return false;  // all appended, or out of time
  *out = std::move(chunks_.front());
  chunks_.pop_front();
  return true;
}

void EventQueue::Appended(size_t entries) {
  MutexLock l(mu_);
  queuedEntries_ -= entries;
  roomCv_.notify_all();
}

void EventQueue::Released(const Chunk& chunk) {
  MutexLock l(mu_);
  queuedBytes_ -= chunk.data.capacity();
  roomCv_.notify_all();
}

void EventQueue::WriterDone() {
  MutexLock l(mu_);
  writerDone_ = true;
  roomCv_.notify_all();
}

bool EventQueue::WaitWriterDone(std::chrono::milliseconds d) {
  MutexLock l(mu_);
  return roomCv_.wait_for(l, d, [&] {
    mu_.AssertHeld();
    return writerDone_;
  });
}

size_t EventQueue::Clear() {
  MutexLock l(mu_);
  size_t dropped = queuedEntries_;
  chunks_.clear();
  queuedEntries_ = 0;
  queuedBytes_ = 0;
  return dropped;
}

size_t EventQueue::Entries() const {
  MutexLock l(mu_);
  return queuedEntries_;
}

size_t EventQueue::Bytes() const {
  MutexLock l(mu_);
  return queuedBytes_;
}

}  // namespace ondrel::events::detail
