#pragma once

// The bounded queue between the subscription's thread and the appending writer: runs of encoded
// entries, bounded in bytes. At the bound the feeding side waits (so the subscription stops
// reading and Redis buffers for us); nothing is dropped while the queue accepts.

#include <chrono>
#include <cstddef>
#include <deque>
#include <stop_token>
#include <string>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace ondrel::events::detail {

class EventQueue {
 public:
  // One encoded run of entries; the unit the writer takes.
  struct Chunk {
    std::string data;
    size_t count = 0;
  };

  explicit EventQueue(size_t maxBytes) : maxBytes_(maxBytes) {}
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Accepts entries from now on, for a writer that has not started yet.
  void Open() EXCLUDES(mu_);
  // Accepts no more (a Push that waits for room returns) and lets the writer take what is
  // queued until the queue is empty.
  void Close() EXCLUDES(mu_);

  // Queues `count` entries encoded in `data`, waiting while the queue is at its bound (a run
  // larger than the whole bound goes in once the queue is empty). Dropped when the queue does
  // not accept.
  void Push(std::string data, size_t count) EXCLUDES(mu_);

  // The writer's side. Take waits for the next run; false once the queue is closed and empty,
  // or `st` is stopped. The entries and bytes of a taken run stay counted until Appended and
  // Released give them back.
  bool Take(Chunk* out, std::stop_token st) EXCLUDES(mu_);
  void Appended(size_t entries) EXCLUDES(mu_);
  void Released(const Chunk& chunk) EXCLUDES(mu_);
  void WriterDone() EXCLUDES(mu_);
  // Waits at most `d` for WriterDone; whether it came.
  bool WaitWriterDone(std::chrono::milliseconds d) EXCLUDES(mu_);

  // Empties the queue; the number of entries that were still counted.
  size_t Clear() EXCLUDES(mu_);

  size_t Entries() const EXCLUDES(mu_);
  size_t Bytes() const EXCLUDES(mu_);

 private:
  // A chunk of the queue grows to about this size before a new one is started, so the writer
  // takes large runs under load and single entries when idle.
  static constexpr size_t kChunkBytes = size_t{1} << 20;

  const size_t maxBytes_;
  mutable Mutex mu_;
  CondVar dataCv_;  // the writer waits for chunks
  CondVar roomCv_;  // the feeder waits for room; Close's caller for the writer's end
  std::deque<Chunk> chunks_ GUARDED_BY(mu_);
  size_t queuedBytes_ GUARDED_BY(mu_) = 0;    // capacity of the queued chunks and the taken one
  size_t queuedEntries_ GUARDED_BY(mu_) = 0;  // entries of the queued chunks and the taken one
  bool accepting_ GUARDED_BY(mu_) = false;    // entries are queued (between Open and Close)
  bool draining_ GUARDED_BY(mu_) = false;     // closed: the writer takes what is queued
  bool writerDone_ GUARDED_BY(mu_) = false;   // the writer has ended
};

}  // namespace ondrel::events::detail
