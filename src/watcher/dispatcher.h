#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "base/component.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "base/wait.h"
#include "watcher/event.h"

namespace ondrel::storage {
class Client;
}

namespace ondrel::watcher {

// Writes file events to the stream "file:events" and reads them back.
//
// Dispatch queues the event and returns; one writer thread per Dispatcher drains the queue in
// dispatch order and writes each drained slice as one pipeline of XADDs. So the stream holds
// the events in the order they were dispatched, and a reset (EmitReset) is ordered among them:
// every event dispatched before it lies in front of its "reset" entry (or was deleted by it),
// every event dispatched after it returned lies behind. The queue is bounded; when it is full,
// Dispatch waits for room. Events are dropped, silently, only while there is no connected
// storage client.
//
// The writer runs from construction on; Start has nothing to start. Stop ends it.
class Dispatcher : public Component {
 public:
  static constexpr size_t kDefaultCapacity = 16384;
  // Most XADDs sent in one pipeline.
  static constexpr size_t kMaxSlice = 1024;
  // How long Stop keeps writing what is still queued; what is left after it is dropped.
  static constexpr std::chrono::seconds kStopWait{10};

  explicit Dispatcher(size_t capacity = kDefaultCapacity);
  // Stop.
  ~Dispatcher() override;
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  Error Start() override { return Ok(); }
  // Writes what is still queued (or drops it when not connected; past kStopWait, plus the
  // slice under way, drops the rest), then ends the writer and waits for it. Events dispatched
  // afterwards are dropped, and EmitReset returns at once. Idempotent.
  void Stop() override;

  // The client is not owned and must outlive the Dispatcher (or be replaced before it goes).
  void SetStorageClient(storage::Client* client);

  // Queues the event; waits only while the queue is full. A failed append is logged
  // ("[Dispatcher] Failed to publish to stream: %v") and the event is lost.
  void Dispatch(FileEvent event);
  // Empties the stream and appends one "reset" entry with `watcherId`, in order with the
  // dispatched events; returns when the entry has been written. "storage client not
  // connected" (and nothing happens) without a connected client. Redis failures are logged.
  Error EmitReset(const std::string& watcherId);
  // The newest entries, newest first: ids above "<since>-0" (the whole stream for since <= 0),
  // at most `limit` (100 for limit <= 0). An empty list without a connected client.
  Result<std::vector<FileEvent>> GetRecentEvents(int64_t since, int64_t limit);

  // Waits until every event dispatched before the call has been written or dropped.
  void Flush();

  // What the dispatcher counts (metrics).
  struct Stats {
    size_t queued = 0;  // events waiting to be written
    size_t capacity = 0;
    uint64_t written = 0;  // events appended to the stream
    uint64_t failed = 0;   // events whose append failed (lost)
  };
  Stats GetStats() const EXCLUDES(qmu_);

 private:
  struct Item {
    FileEvent event;
    bool reset = false;
    uint64_t seq = 0;
  };

  storage::Client* connectedClient() const EXCLUDES(mu_);
  // Appends `item` to the queue (waiting for room) and returns its sequence number; 0, with the
  // item dropped, once Stop was called.
  uint64_t enqueue(FileEvent event, bool reset) EXCLUDES(qmu_);
  void waitWritten(uint64_t seq) EXCLUDES(qmu_);
  void run();
  void writeSlice(std::vector<Item>& slice);

  mutable SharedMutex mu_;
  storage::Client* client_ GUARDED_BY(mu_) = nullptr;

  const size_t capacity_;
  std::atomic<uint64_t> appended_{0}, failed_{0};  // Stats
  mutable Mutex qmu_;
  CondVar notEmpty_, notFull_, written_;
  std::deque<Item> queue_ GUARDED_BY(qmu_);
  uint64_t nextSeq_ GUARDED_BY(qmu_) = 1;     // sequence number of the next queued item
  uint64_t writtenSeq_ GUARDED_BY(qmu_) = 0;  // every item up to this one is written or dropped
  bool stopping_ GUARDED_BY(qmu_) = false;
  // Set by Stop: past it, the writer drops what is queued.
  std::chrono::steady_clock::time_point stopDeadline_ GUARDED_BY(qmu_);
  // Stop's own lock, so that concurrent Stops join the writer once.
  Mutex stopMu_;
  std::thread writer_ GUARDED_BY(stopMu_);
};

}  // namespace ondrel::watcher
