#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "redis/subscriber.h"

namespace ondrel::redis {
class Pool;
}

namespace ondrel::events {

// The stream every copied notification and every republished property is appended to.
inline constexpr char kStream[] = "meta:events";
// The keyspace notifications that are copied.
inline constexpr char kPattern[] = "__keyspace@0__:file:*";

// What a republish reads: the hash ids of the index, and a pass that hands over, page by page,
// the property keys ("file:" + hash id + "/" + property) that reading each of those ids' maps
// would return; a key that belongs to several of the ids (ids "a" and "a/b" both own
// "file:a/b/c") comes once per id. The pass stops when `page` returns false; its error is the
// read that failed.
struct RepublishSource {
  std::vector<std::string> hashIds;
  std::function<Error(const std::function<bool(std::vector<std::string>& keys)>& page)> forEachKey;
};
using Source = std::function<Result<RepublishSource>()>;

// The republish source over the raw handle: one SCAN of "file:*" over the whole key space, each
// page's candidate keys read with one MGET pipelined with the next SCAN (keys whose value is
// not a string are skipped, as the per-id reading skips them). Errors: "scan failed: %w",
// "mget failed: %w".
RepublishSource KeySpaceSource(std::shared_ptr<redis::Pool> client,
                               std::vector<std::string> hashIds);

struct MetaPublisherOptions {
  // Bound of the queue between the subscription and the stream appends, in bytes of queued
  // entries (each about 20 bytes plus its key and type). At the bound the subscription stops
  // reading (Redis buffers for us) until the appends made room; nothing is dropped.
  size_t maxQueueBytes = size_t{256} << 20;
  // Entries per pipelined batch of XADDs.
  size_t batchSize = 1000;
  // How long Stop lets the writer append what was queued before it; the rest is dropped.
  std::chrono::milliseconds drainTime{1000};
  // false: no subscription of its own; the owner of a shared subscription to kPattern feeds
  // OnNotifications, OnSubscribed and OnLost.
  bool subscribe = true;
};

// Copies keyspace notifications of "file:*" keys into the stream kStream, and republishes all
// metadata on demand. Thread-safe.
class MetaPublisher {
 public:
  static std::unique_ptr<MetaPublisher> NewMetaPublisher(std::shared_ptr<redis::Pool> client,
                                                         MetaPublisherOptions options = {});
  ~MetaPublisher();  // Stop()
  MetaPublisher(const MetaPublisher&) = delete;
  MetaPublisher& operator=(const MetaPublisher&) = delete;

  // Clears the stream, starts the appending thread and the subscription, and returns before
  // the subscription is in place. A second Start does nothing. Always succeeds.
  Error Start();
  // Stops the subscription, gives the appends of what was already queued at most drainTime,
  // drops the rest (logged with its count) and waits for the threads. Prompt also during a
  // burst. Always succeeds; does nothing when not running.
  Error Stop();
  bool IsRunning() const;
  // Appends one "set" entry per stored property that `source` names, in pipelined batches.
  // Returns the number of entries attempted; "publisher not running" when stopped,
  // "failed to get hash IDs: %w" when the source fails. Stop ends it at its next batch.
  std::pair<int64_t, Error> RepublishAllMetadata(const Source& source);

  // The consumer side of a subscription to kPattern, callable from a shared subscription's
  // thread (one at a time, in arrival order). OnNotifications filters and queues the batch; it
  // blocks while the queue is at its bound, until there is room or Stop. Ignored while stopped.
  void OnNotifications(std::vector<redis::Notification>& batch);
  void OnSubscribed();
  void OnLost(const Error& cause);

  // Entries waiting to be appended, and the bytes they take (for tests and benchmarks).
  size_t QueuedEntries() const;
  size_t QueuedBytes() const;

 private:
  MetaPublisher(std::shared_ptr<redis::Pool> client, MetaPublisherOptions options);

  // One encoded run of entries; the unit the appending thread takes.
  struct Chunk {
    std::string data;
    size_t count = 0;
  };

  // Filters one notification and encodes it into `out` (the Part's publishEvent up to the
  // append); returns whether it was kept.
  static bool encodeEvent(std::string& out, const redis::Notification& n, int64_t ts);
  // The appending thread: takes chunks in arrival order and appends them in pipelined batches
  // until Stop (then what is queued, until its stop token cancels the drain).
  void writeLoop(std::stop_token st);

  std::shared_ptr<redis::Pool> client_;
  MetaPublisherOptions options_;
  // Held through Start and Stop, so that one never runs while the other sets up or tears down
  // the threads; never taken by the callbacks or the writer.
  std::mutex lifecycle_;
  std::stop_source stop_;  // raised by Stop; a fresh one per Start
  std::unique_ptr<redis::Subscriber> subscriber_;
  std::jthread writer_;
  bool running_ = false;
  mutable std::shared_mutex mu_;  // guards running_ and stop_; never held during a Redis call

  // The queue: filled by the subscription's thread, emptied by the writer.
  mutable std::mutex qmu_;
  std::condition_variable_any dataCv_;  // the writer waits for chunks
  std::condition_variable_any roomCv_;  // the subscription waits for room
  std::deque<Chunk> chunks_;
  size_t queuedBytes_ = 0;    // capacity of the queued chunks and of the one being appended
  size_t queuedEntries_ = 0;  // entries of the queued chunks and of the one being appended
  bool accepting_ = false;    // notifications are queued (between Start and Stop)
  bool draining_ = false;     // Stop: append what is queued, within the drain time
  bool writerDone_ = false;   // the writer has ended

  std::atomic<bool> everSubscribed_{false};
  std::atomic<bool> lost_{false};
};

}  // namespace ondrel::events
