#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/result.h"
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
class Dispatcher {
 public:
  static constexpr size_t kDefaultCapacity = 16384;
  // Most XADDs sent in one pipeline.
  static constexpr size_t kMaxSlice = 1024;

  explicit Dispatcher(size_t capacity = kDefaultCapacity);
  // Writes what is still queued (or drops it when not connected), then ends the writer.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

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

 private:
  struct Item {
    FileEvent event;
    bool reset = false;
    uint64_t seq = 0;
  };

  storage::Client* connectedClient() const;
  // Appends `item` to the queue (waiting for room) and returns its sequence number.
  uint64_t enqueue(FileEvent event, bool reset);
  void waitWritten(uint64_t seq);
  void run();
  void writeSlice(std::vector<Item>& slice);

  mutable std::shared_mutex mu_;  // guards client_ only
  storage::Client* client_ = nullptr;

  const size_t capacity_;
  std::mutex qmu_;
  std::condition_variable notEmpty_, notFull_, written_;
  std::deque<Item> queue_;
  uint64_t nextSeq_ = 1;     // sequence number of the next queued item
  uint64_t writtenSeq_ = 0;  // every item up to this one has been written or dropped
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace ondrel::watcher
