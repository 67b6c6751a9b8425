/*
 * Publishes file events to a Redis stream through a bounded queue and one writer thread. Dispatch
 * and EmitReset add events with enqueue, which waits while the queue is full; run takes them out
 * in slices, and writeSlice sends each slice as one pipeline. Every queued event has a sequence
 * number, and writtenSeq_ holds the last one the writer is done with, which EmitReset and Flush
 * wait for. qmu_ guards the queue, mu_ the client pointer, and stopMu_ the start and end of the
 * thread.
 */
#include "watcher/dispatcher.h"

#include <chrono>
#include <utility>

#include "base/log.h"
#include "redis/pool.h"
#include "storage/client.h"
#include "watcher/log_tag.h"

namespace ondrel::watcher {
namespace {

using namespace std::chrono_literals;

// Deadline of one drained slice (up to kMaxSlice appends) at Redis.
constexpr auto kSliceDeadline = 10s;

}  // namespace

// A capacity of 0 becomes 1, since enqueue would otherwise wait for room that never comes.
Dispatcher::Dispatcher(size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {
  MutexLock l(stopMu_);
  writer_ = std::thread([this] { run(); });
}

Dispatcher::~Dispatcher() { Stop(); }

void Dispatcher::Stop() {
  MutexLock s(stopMu_);
  if (!writer_.joinable()) return;
  {
    MutexLock lk(qmu_);
    stopping_ = true;
    // The writer checks this bound between slices; a slice already being sent is not cut short by
    // it.
    stopDeadline_ = std::chrono::steady_clock::now() + kStopWait;
  }
  notEmpty_.notify_all();
  notFull_.notify_all();
  writer_.join();
}

// The pointer is kept but not owned: callers of connectedClient use the client after mu_ is
// released, so it must outlive that use.
void Dispatcher::SetStorageClient(storage::Client* client) {
  WriterLock lk(mu_);
  client_ = client;
  LOGF("{} Storage client set for Redis Stream publishing", kDispatcherLogTag);
}

storage::Client* Dispatcher::connectedClient() const {
  storage::Client* c;
  {
    ReaderLock lk(mu_);
    c = client_;
  }
  return c != nullptr && c->IsConnected() ? c : nullptr;
}

uint64_t Dispatcher::enqueue(FileEvent event, bool reset) {
  MutexLock lk(qmu_);
  notFull_.wait(lk, [this] {
    qmu_.AssertHeld();
    return queue_.size() < capacity_ || stopping_;
  });
  if (stopping_) return 0;
  // Number and place in the queue are given under one lock, so waiting for one number covers all
  // events before it.
  uint64_t seq = nextSeq_++;
  queue_.push_back(Item{std::move(event), reset, seq});
  // The single writer sleeps only on an empty queue, so only the step from 0 to 1 needs a signal.
  if (queue_.size() == 1) notEmpty_.notify_one();
  return seq;
}

void Dispatcher::waitWritten(uint64_t seq) {
  MutexLock lk(qmu_);
  written_.wait(lk, [&] {
    qmu_.AssertHeld();
    return writtenSeq_ >= seq;
  });
}

void Dispatcher::Dispatch(FileEvent event) {
  // Nothing could write it: drop it at once rather than wait for room in the queue.
  if (connectedClient() == nullptr) return;
  enqueue(std::move(event), false);
}

Error Dispatcher::EmitReset(const std::string& watcherId) {
  if (connectedClient() == nullptr) return Error::Unavailable("storage client not connected");
  FileEvent e;
  e.Type = std::string(kEventReset);
  e.Timestamp = NowMS();
  e.WatcherID = watcherId;
  // The reset takes its turn in the queue, so events ahead of it are deleted with the stream and
  // those behind it are added after the DEL.
  waitWritten(enqueue(std::move(e), true));
  return Ok();
}

void Dispatcher::Flush() {
  uint64_t last;
  {
    MutexLock lk(qmu_);
    last = nextSeq_ - 1;
  }
  waitWritten(last);
}

void Dispatcher::run() {
  std::vector<Item> slice;
  for (;;) {
    {
      MutexLock lk(qmu_);
      notEmpty_.wait(lk, [this] {
        qmu_.AssertHeld();
        return !queue_.empty() || stopping_;
      });
      if (queue_.empty()) return;
      if (stopping_ && std::chrono::steady_clock::now() >= stopDeadline_) {
        // Stop's bound has passed: what is left is dropped.
        writtenSeq_ = queue_.back().seq;
        queue_.clear();
        lk.Unlock();
        written_.notify_all();
        notFull_.notify_all();
        return;
      }
      size_t n = std::min(queue_.size(), kMaxSlice);
      slice.clear();
      slice.reserve(n);
      for (size_t i = 0; i < n; i++) {
        slice.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    notFull_.notify_all();
    writeSlice(slice);
    {
      MutexLock lk(qmu_);
      // This moves on even when the slice was dropped or Redis refused it, or the waiters would
      // never return.
      writtenSeq_ = slice.back().seq;
    }
    written_.notify_all();
  }
}

Dispatcher::Stats Dispatcher::GetStats() const {
  Stats s;
  {
    MutexLock lk(qmu_);
    s.queued = queue_.size();
  }
  s.capacity = capacity_;
  s.written = appended_.load(std::memory_order_relaxed);
  s.failed = failed_.load(std::memory_order_relaxed);
  return s;
}

void Dispatcher::writeSlice(std::vector<Item>& slice) {
  storage::Client* c = connectedClient();
  if (c == nullptr) return;  // dropped without a log line
  auto pool = c->GetRedisClient();
  if (!pool) return;

  std::vector<std::vector<std::string>> cmds;
  cmds.reserve(slice.size() + 1);
  for (const Item& it : slice) {
    if (it.reset) cmds.push_back({"DEL", kFileEventsStream});
    std::vector<std::string> argv{"XADD", kFileEventsStream, "*"};
    for (auto& [k, v] : streamFields(it.event)) {
      argv.push_back(k);
      argv.push_back(std::move(v));
    }
    cmds.push_back(std::move(argv));
  }
  auto replies = pool->Pipeline(cmds, redis::After(kSliceDeadline));

  // Replies come in command order, and a reset has two: DEL, then XADD. An event, a reset and an
  // event send XADD, DEL, XADD, XADD, so the reset's replies are 1 and 2 and the last event's is
  // 3.
  size_t r = 0;
  for (const Item& it : slice) {
    if (it.reset) {
      if (replies.failed()) {
        LOGF("{} Warning: failed to clear stream: {}", kDispatcherLogTag,
             Error::Wrap("del stream failed", replies.error()).message());
      } else if ((*replies)[r].IsError()) {
        LOGF("{} Warning: failed to clear stream: del stream failed: {}", kDispatcherLogTag,
             (*replies)[r].str);
      }
      LOGF("{} Cleared stream {} for reset", kDispatcherLogTag, kFileEventsStream);
      r++;
    }
    if (replies.failed()) {
      LOGF("{} Failed to publish to stream: {}", kDispatcherLogTag,
           Error::Wrap("xadd failed", replies.error()).message());
    } else if ((*replies)[r].IsError()) {
      LOGF("{} Failed to publish to stream: xadd failed: {}", kDispatcherLogTag, (*replies)[r].str);
    }
    const bool appended = replies.ok() && !(*replies)[r].IsError();
    (appended ? appended_ : failed_).fetch_add(1, std::memory_order_relaxed);
    r++;
  }
}

Result<std::vector<FileEvent>> Dispatcher::GetRecentEvents(int64_t since, int64_t limit) {
  storage::Client* c = connectedClient();
  std::vector<FileEvent> out;
  if (c == nullptr) return out;
  // The "(" excludes the bound itself: 1714564800000 gives "(1714564800000-0". Zero or less
  // reaches back to the oldest entry.
  std::string lower = since <= 0 ? "-" : "(" + std::to_string(since) + "-0";
  int64_t count = limit <= 0 ? 100 : limit;
  auto entries = c->XRevRange(kFileEventsStream, "+", lower, count);
  if (entries.failed()) return entries.error();
  out.reserve(entries->size());
  for (const auto& e : *entries) out.push_back(parseStreamEntry(e.ID, e.Values));
  return out;
}

}  // namespace ondrel::watcher
