#pragma once

// The events module owns the metadata event stream: it copies keyspace notifications of
// "file:*" keys into kStream (from a subscription of its own or one it is fed by) and
// republishes all metadata on demand.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "base/wait.h"
#include "events/event_queue.h"
#include "events/republish_source.h"
#include "metrics/histogram.h"
#include "redis/subscriber.h"

namespace ondrel::redis {
class Pool;
}

namespace ondrel::events {

// The stream every copied notification and every republished property is appended to.
inline constexpr char kStream[] = "meta:events";
// The keyspace notifications that are copied.
inline constexpr char kPattern[] = "__keyspace@0__:file:*";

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
  // With a shared subscription, which may be established long before Start: waits (until the
  // deadline given) until every notification of a change that Redis executed before the call
  // has been handed over; false when it could not. Start calls it after emptying the stream and
  // drops what came until it returned, so the emptied stream begins with changes made after it
  // was emptied, as with a subscription made at Start. Unset: no wait.
  std::function<bool(std::chrono::steady_clock::time_point)> settle;
};

// What the publisher counts (metrics).
struct PublisherStats {
  uint64_t notifications = 0;   // keyspace notifications handed to it
  uint64_t queued = 0;          // entries queued for appending (notifications of file keys)
  uint64_t appended = 0;        // entries appended to the stream (republished ones included)
  uint64_t appendFailures = 0;  // entries not appended: their batch failed, or Redis refused them
  uint64_t gaps = 0;            // subscriptions lost while running (their changes are missing)
  size_t queuedEntries = 0;     // waiting now
  size_t queuedBytes = 0;
  // From a notification's arrival to the append of its entry, in seconds.
  metrics::HistogramSnapshot lag;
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
  // The number of entries attempted; "publisher not running" when stopped,
  // "failed to get hash IDs: %w" when the source fails. Stop ends it at its next batch.
  Result<int64_t> RepublishAllMetadata(const Source& source);

  // The consumer side of a subscription to kPattern, callable from a shared subscription's
  // thread (one at a time, in arrival order). OnNotifications filters and queues the batch; it
  // blocks while the queue is at its bound, until there is room or Stop; ignored while stopped.
  // OnSubscribed and OnLost may come at any time, also before Start and after Stop (a shared
  // subscription stays up across both): a subscription established when Start runs counts as
  // subscribed from Start on, and the state is logged only between Start and Stop, exactly as
  // with a subscription of the publisher's own.
  void OnNotifications(std::vector<redis::Notification>& batch);
  void OnSubscribed();
  void OnLost(const Error& cause);

  // Entries waiting to be appended, and the bytes they take (for tests and benchmarks).
  size_t QueuedEntries() const;
  size_t QueuedBytes() const;
  PublisherStats Stats() const;

 private:
  MetaPublisher(std::shared_ptr<redis::Pool> client, MetaPublisherOptions options);

  // The appending thread: takes chunks in arrival order and appends them in pipelined batches
  // until Stop (then what is queued, until its stop token cancels the drain).
  void writeLoop(std::stop_token st);
  // Sends one batch of appends and logs what failed (once with `what` and the error's text, a
  // count line when the batch held more than one entry; of the entries Redis refused, the first
  // with its error and the rest counted); false when the batch was cancelled by `st`.
  bool sendXAdds(const std::vector<std::vector<std::string>>& cmds, const char* what,
                 std::stop_token st);
  // From Start on: the subscription's state is logged; one that is already established counts
  // as subscribed now.
  void announceSubscription() EXCLUDES(subMu_);

  std::shared_ptr<redis::Pool> client_;
  MetaPublisherOptions options_;
  // Held through Start and Stop, so that one never runs while the other sets up or tears down
  // the threads; never taken by the callbacks or the writer.
  Mutex lifecycle_;
  std::unique_ptr<redis::Subscriber> subscriber_ GUARDED_BY(lifecycle_);
  std::jthread writer_ GUARDED_BY(lifecycle_);
  // Guards running_ and stop_; never held during a Redis call.
  mutable SharedMutex mu_ ACQUIRED_AFTER(lifecycle_);
  bool running_ GUARDED_BY(mu_) = false;
  std::stop_source stop_ GUARDED_BY(mu_);  // raised by Stop; a fresh one per Start

  // The queue: filled by the subscription's thread, emptied by the writer.
  detail::EventQueue queue_;

  // The subscription as its callbacks tell it, also before Start and after Stop when the
  // subscription is shared (its owner keeps it up across Start and Stop).
  Mutex subMu_ ACQUIRED_AFTER(lifecycle_);
  bool live_ GUARDED_BY(subMu_) = false;            // established and not lost since
  bool announcing_ GUARDED_BY(subMu_) = false;      // between Start and Stop: state is logged
  bool everSubscribed_ GUARDED_BY(subMu_) = false;  // "subscribed" was logged since Start
  bool lost_ GUARDED_BY(subMu_) = false;            // lost since it was last announced

  // Stats.
  std::atomic<uint64_t> notifications_{0}, queued_{0}, appended_{0}, appendFailures_{0}, gaps_{0};
  metrics::Histogram lag_{metrics::LatencyBounds()};
};

}  // namespace ondrel::events
