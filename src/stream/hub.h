#pragma once

// The stream module serves the event stream of the service: every entry of the metadata event
// stream (meta:events) and of the file event stream (file:events) pushed to subscribers as an
// event, in order, resumable from the position in each stream that its event ids carry. One
// Reader per Redis stream follows it; subscriptions take its entries from the Reader's buffer,
// and one that is behind the buffer reads Redis (XRANGE) until it is back in it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/component.h"
#include "base/error.h"
#include "base/result.h"
#include "base/wait.h"
#include "metrics/sharded.h"
#include "stream/position.h"
#include "stream/reader.h"

namespace ondrel::redis {
class Pool;
}

namespace ondrel::stream {

// The short names of the streams, in the order of the event ids, and their Redis keys.
inline constexpr std::string_view kFileName = "file";
inline constexpr std::string_view kMetaName = "meta";
inline constexpr char kFileKey[] = "file:events";
inline constexpr char kMetaKey[] = "meta:events";

struct HubOptions {
  ReaderOptions reader;
  size_t maxSubscribers = 10000;  // beyond this, Subscribe is busy ("server busy")
  size_t catchUpCount = 500;      // entries per XRANGE of a subscription behind the buffer
};

class Subscription;

// What the event stream counts (since the hub was made) and holds now (metrics).
struct HubStats {
  size_t subscribers = 0;
  size_t maxSubscribers = 0;
  uint64_t opened = 0;  // subscriptions made
  // Subscribe refused: "server busy", "event stream not running", "no stream to follow".
  uint64_t refusedBusy = 0;
  uint64_t refusedNotRunning = 0;
  uint64_t refusedNoStream = 0;
  struct Stream {
    std::string_view name;
    uint64_t delivered = 0;        // entries given to subscribers as events
    uint64_t resets = 0;           // reset events given to subscribers
    uint64_t catchUps = 0;         // reads of Redis (XRANGE) for subscribers behind the buffer
    uint64_t catchUpFailures = 0;  // of those, failed ones
    Reader::Stats reader;
  };
  std::vector<Stream> streams;  // the served ones, in event-id order
};

class Hub : public Component {
 public:
  // `file`: whether the file event stream is served (file watching is on). `pool` gives the
  // shared Redis handle at Start (null: not connected).
  Hub(std::function<std::shared_ptr<redis::Pool>()> pool, bool file, HubOptions options = {});
  ~Hub() override;  // Stop

  // Starts one Reader per stream served. "storage not connected" without a handle, or the
  // error of a Reader's start (nothing is left running then).
  Error Start() override;
  // Ends the readers and every subscription's wait: each Read returns kStopped from then on.
  void Stop() override;

  // Whether `name` is a stream that is served.
  bool Serves(std::string_view name) const;
  // The served streams of `names`, in event-id order, from `from` (the marks of a Last-Event-ID;
  // a stream without a mark starts at its current end, so only later entries come). Errors:
  // unavailable "event stream not running" before Start and after Stop, busy "server busy" when
  // maxSubscribers are subscribed, invalid argument "no stream to follow" when `names` holds no
  // served stream.
  Result<std::unique_ptr<Subscription>> Subscribe(const std::vector<std::string>& names,
                                                  const std::vector<Mark>& from);
  size_t Subscribers() const { return subscribers_.load(); }
  // Quick: reads counters and holds each reader's buffer lock shared for a moment.
  HubStats Stats() const;
  // The reader of a served stream, null otherwise.
  Reader* ReaderOf(std::string_view name) const;

 private:
  friend class Subscription;

  // The counters of the delivery path, kSlots for each reader (in readers_'s order): one
  // sharded addition per batch of events a subscription takes, none per event.
  enum Slot : size_t { kDelivered, kResets, kCatchUps, kCatchUpFailures, kSlots };
  void count(size_t reader, Slot slot, uint64_t n = 1) { counters_.Add(reader * kSlots + slot, n); }

  std::function<std::shared_ptr<redis::Pool>()> poolFn_;
  const HubOptions options_;
  std::shared_ptr<redis::Pool> pool_;
  std::vector<std::unique_ptr<Reader>> readers_;  // in event-id order
  std::atomic<bool> running_{false};
  std::atomic<size_t> subscribers_{0};
  metrics::ShardedCounters counters_;
  std::atomic<uint64_t> opened_{0};
  std::atomic<uint64_t> refusedBusy_{0};
  std::atomic<uint64_t> refusedNotRunning_{0};
  std::atomic<uint64_t> refusedNoStream_{0};
};

// One subscriber's view of the streams it follows. Used by one request at a time.
class Subscription {
 public:
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // The position reached, as the text of an event id.
  std::string Position() const;

  enum class Status { kEvents, kIdle, kStopped };
  // Appends the next events to `out` ("id: <position>" lines, each event ended by an empty
  // line) until it holds about `maxBytes` (a read of Redis adds up to catchUpCount entries at
  // once) or nothing more is ready. When nothing is ready it waits: kIdle once `deadline`
  // passed with nothing to send, kStopped when the hub stops or `st` is requested.
  Status Read(std::string& out, size_t maxBytes, SteadyTime deadline, std::stop_token st);

 private:
  friend class Hub;
  struct Followed {
    Reader* reader;
    size_t index;  // the reader's place in the hub (its counters)
    Follow f;
    SteadyTime retryAt{};  // a failed or exhausted read of Redis is not repeated before this
  };
  enum class CatchUp { kMore, kAtEnd, kFailed };

  explicit Subscription(Hub* hub) : hub_(hub) {}
  void appendEvent(std::string& out, std::string_view text) const;
  // The stream of `s` no longer holds its position: the reset event, then the stream from its
  // first entry.
  void startOver(Followed& s, std::string& out);
  // Delivers the entries after the follow's position from Redis, and a reset first when that
  // position no longer exists there.
  CatchUp catchUp(Followed& s, std::string& out);

  Hub* hub_;
  std::vector<Followed> follows_;  // in event-id order
  size_t turn_ = 0;                // which stream is served first in the next round
};

}  // namespace ondrel::stream
