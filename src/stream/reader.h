#pragma once

// The reader of one Redis stream for the event stream: a thread with a Redis connection of its
// own follows the stream by a blocking XREAD and keeps its latest entries, already in event
// text, in a bounded buffer from which every subscription of the stream takes them. One reader
// per stream serves every subscriber; a subscriber never holds a Redis connection while it waits.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/wait.h"
#include "stream/encode.h"
#include "stream/position.h"

namespace ondrel::redis {
class Pool;
struct Reply;
}  // namespace ondrel::redis

namespace ondrel::stream {

// Turns one stream entry (its id and fields) into its event text.
using Encoder = std::string (*)(std::string_view id, const Fields& fields);

// The entries of an XRANGE reply (or of one stream's part of an XREAD reply) with their event
// texts, in the reply's order; malformed entries are skipped.
void ParseEntries(const redis::Reply& list, Encoder encode,
                  std::vector<std::pair<EntryId, std::string>>& out);

struct ReaderOptions {
  // The buffer's bounds: the oldest entries go once either is passed.
  size_t bufferEntries = 131072;
  size_t bufferBytes = size_t{48} << 20;
  size_t readCount = 1000;  // entries per XREAD
  // XREAD's BLOCK: when the stream is idle, its reader checks this often that its position
  // still exists (so an emptied stream is noticed within this time).
  std::chrono::milliseconds block{1000};
};

// A subscription's Event listed with a reader until the reader's next change.
struct WaitNode {
  Event* ev = nullptr;
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  bool linked = false;
};

// What a subscription holds for one stream it follows.
struct Follow {
  EntryId pos;        // the last entry delivered (0-0: none)
  uint64_t gen = 0;   // the buffer generation it reads in; 0: not joined to the buffer
  uint64_t next = 0;  // the sequence number of the next buffered entry to deliver
};

class Reader {
 public:
  // `name`: the stream's short name ("meta"); `key`: its Redis key ("meta:events").
  Reader(std::string name, std::string key, Encoder encode, ReaderOptions options);
  ~Reader();  // Stop
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Takes the stream's last entry as the buffer's start (through `pool`, within 5 s), then
  // starts the thread, which dials pool->addr() on its own. The error of that first read.
  Error Start(std::shared_ptr<redis::Pool> pool);
  // Ends the thread (its blocking read is cancelled) and waits for it.
  void Stop();

  const std::string& name() const { return name_; }
  const std::string& key() const { return key_; }
  Encoder encoder() const { return encode_; }

  enum class Took {
    kEvents,    // entries were delivered
    kNothing,   // joined, and nothing after f.pos is buffered yet
    kReset,     // the stream was emptied or rebuilt since f joined: f's position is void
    kDetached,  // f.pos is not in the buffer (older than it, or not read yet): read Redis
  };
  // Delivers the buffered entries after f.pos in order, joining f to the buffer first when it is
  // not. Before each `emit` f.pos is the entry's id; `emit` appends the event and returns
  // whether to go on. It runs under the buffer's lock, so it must not wait.
  Took Take(Follow& f, const std::function<bool(std::string_view text)>& emit);
  // Joins f at the buffer's end: f.pos is the last entry read (the stream's end, as far as the
  // reader knows).
  void JoinAtEnd(Follow& f);

  // Changes at every append and reset (read it before Take, compare it after Listen).
  uint64_t Version() const { return version_.load(std::memory_order_acquire); }
  // Lists `n` so that the next change sets n->ev; Unlisten takes it off if it is still on.
  void Listen(WaitNode* n) EXCLUDES(waitMu_);
  void Unlisten(WaitNode* n) EXCLUDES(waitMu_);
  // Sets every listed Event and empties the list.
  void WakeAll() EXCLUDES(waitMu_);

  // For tests: how many buffer generations began (1 at start, one more at every reset).
  uint64_t Generation() EXCLUDES(mu_);

  // What the reader counts (since it was made) and holds now (metrics).
  struct Stats {
    uint64_t entries = 0;   // entries read from Redis into the buffer
    uint64_t connects = 0;  // connections opened (beyond the first: reconnects)
    uint64_t errors = 0;    // failed dials and reads
    uint64_t resets = 0;    // times the stream no longer held the entry read up to
    size_t bufferEntries = 0;
    size_t bufferBytes = 0;
  };
  Stats GetStats() EXCLUDES(mu_);

 private:
  struct Item {
    EntryId id;
    std::string text;
  };

  void run();
  // Sleeps for `d` or until Stop; false when stopped.
  bool pause(std::chrono::milliseconds d);
  void append(std::deque<Item>& items) EXCLUDES(mu_);
  void reset() EXCLUDES(mu_);

  const std::string name_;
  const std::string key_;
  const Encoder encode_;
  const ReaderOptions options_;
  std::string addr_;
  EntryId start_;
  int stopFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;

  RwMutex mu_;
  std::deque<Item> items_ GUARDED_BY(mu_);
  uint64_t first_ GUARDED_BY(mu_) = 1;  // sequence number of items_.front()
  EntryId base_ GUARDED_BY(mu_);        // the entry just before items_.front()
  uint64_t gen_ GUARDED_BY(mu_) = 1;
  size_t bytes_ GUARDED_BY(mu_) = 0;
  std::atomic<uint64_t> version_{0};
  // Written by the reader's thread alone.
  std::atomic<uint64_t> entries_{0};
  std::atomic<uint64_t> connects_{0};
  std::atomic<uint64_t> errors_{0};
  std::atomic<uint64_t> resets_{0};

  Mutex waitMu_;
  WaitNode* waiters_ GUARDED_BY(waitMu_) = nullptr;
};

}  // namespace ondrel::stream
