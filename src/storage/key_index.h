#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/wait.h"
#include "storage/record.h"

namespace ondrel::redis {
class Pool;
class Subscriber;
struct Notification;
}  // namespace ondrel::redis

namespace ondrel::storage {

// An exact set of the keys that begin with a fixed base ("file:") and hold a "/" after it, kept
// compactly: each key is split at its first "/" after the base into a group (a hash id without
// "/") and a rest; the rests, which repeat across files (property names), are interned, and each
// group holds its interned rests sorted by text. Keys without "/" after the base can never
// belong to a file and are not kept.
//
// A group may also keep the values of its keys, as one read found them, until anything changes
// the group (any Add or Remove of one of its keys, whether or not the set changes) or
// DropValues: at most `valueBytes` bytes of them, the oldest dropped first. Not thread-safe
// (KeyIndex guards it).
class KeySet {
 public:
  explicit KeySet(std::string base, size_t valueBytes = 0)
      : base_(std::move(base)), valueCap_(valueBytes) {}

  void Add(std::string_view key);
  void Remove(std::string_view key);
  void Clear();
  // Appends every kept key that begins with `prefix` (the base, a hash id, "/"): exactly the
  // keys a SCAN MATCH of the escaped prefix followed by "*" would give, in byte order. With
  // `names`, only what follows `prefix` in each.
  void Range(std::string_view prefix, std::vector<std::string>& out, bool names = false) const;
  size_t size() const { return size_; }
  // Counts the changes of the set (each Add and Remove of a key, each Clear and DropValues).
  // May be read without the lock that guards the set: a change is counted once it is complete.
  uint64_t changes() const { return changes_.load(std::memory_order_acquire); }

  // What values read now are valid for: the stamp of a group, which differs after any change
  // of the group (0: no such group), and the count of DropValues and Clear.
  struct Version {
    uint64_t group = 0;
    uint64_t drops = 0;
  };
  // The values kept for every key of the group of `prefix`, or null: none are kept, or
  // `prefix` names only some of the group's keys (a hash id with "/").
  std::shared_ptr<const Record> Values(std::string_view prefix) const;
  // One look at the group of `prefix` for a read: its version, and the values kept for it (as
  // Values), or else the names as Range gives them and `worth`: whether to offer the values
  // read from Redis (a whole group, read before, and nothing changed it since).
  std::shared_ptr<const Record> Read(std::string_view prefix, std::vector<std::string>& names,
                                     Version* version, bool* worth);
  // Keeps `values` (those of every key of the group of `prefix`, read after Read gave
  // `version`) when that is still the version: nothing changed the group, nothing was dropped.
  void KeepValues(std::string_view prefix, Version version,
                  std::shared_ptr<const Record> values);
  void DropValues();
  size_t valueBytes() const { return valueBytes_; }

 private:
  struct Rest {
    std::string text;
    uint32_t refs = 0;
  };
  struct Group {
    std::vector<uint32_t> ids;  // rests sorted by text
    uint64_t stamp = 0;
    uint64_t readStamp = 0;  // the stamp at the last Read
    std::shared_ptr<const Record> values;
  };
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  using Groups = std::unordered_map<std::string, Group, TextHash, std::equal_to<>>;
  // Splits a key into group and rest; false when it is not kept.
  bool split(std::string_view key, std::string_view& group, std::string_view& rest) const;
  uint32_t intern(std::string_view rest);
  void release(uint32_t id);
  // A change of `g`: a new stamp, and its values are gone.
  void touch(Group& g);
  void dropValues(Group& g);
  void rangeOf(const Group& g, std::string_view group, std::string_view restPrefix,
               std::vector<std::string>& out, bool names) const;
  // The group of a whole-group prefix (nothing after its "/"), or end().
  Groups::iterator wholeGroup(std::string_view prefix);
  Groups::const_iterator wholeGroup(std::string_view prefix) const;

  std::string base_;
  std::deque<Rest> rests_;  // stable addresses: restIds_ views their texts
  std::vector<uint32_t> freeRests_;
  std::unordered_map<std::string_view, uint32_t> restIds_;
  // Rests sorted by text; looked up by a view of the group.
  Groups groups_;
  size_t size_ = 0;
  std::atomic<uint64_t> changes_{0};
  // The kept values, oldest first (an entry whose values were dropped since is skipped), and
  // their bytes with those of this queue.
  std::deque<std::pair<std::string, const Record*>> valueOrder_;
  size_t valueBytes_ = 0;
  size_t valueCap_ = 0;
  uint64_t drops_ = 0;
};

// The in-memory index of every file key ("file:" keys, with the client's prefix), kept by the
// keyspace notifications of Redis, and trusted only while it is known to be exact:
// - the pattern subscription to the keyspace channel of those keys is live (own Subscriber);
// - the build after the latest (re-)subscription has finished: one full SCAN started after the
//   subscription was in place, then the notifications that arrived meanwhile, in arrival order;
// - the last check of CONFIG GET notify-keyspace-events (once a second) showed the keyspace
//   channel ("K") and the string, generic, expired and evicted classes ("$gxe", or "A").
// Otherwise callers read the key space with SCAN. One log line when it becomes trusted, one
// when it stops being trusted.
//
// Thread-safe. Add may be called by any writer before it writes a key, so that a read after
// that write in this process sees the key; removals are left to the notifications (a stale
// entry only costs a slot in an MGET, and answers that depend on presence check with Redis).
class KeyIndex {
 private:
  struct SyncGroup;

 public:
  // `base` is the client's prefix followed by "file:"; `pool` serves the SCAN and the
  // CONFIG GET; the subscription dials `pool`'s address.
  KeyIndex(std::shared_ptr<redis::Pool> pool, std::string base);
  ~KeyIndex();  // Stop()
  KeyIndex(const KeyIndex&) = delete;
  KeyIndex& operator=(const KeyIndex&) = delete;

  // What else follows the subscription's notifications (the metadata event publisher), so that
  // one subscription serves both: called on the subscription's thread after the index took each
  // batch, established subscription and loss. Set before Start.
  struct Consumer {
    std::function<void(std::vector<redis::Notification>& batch)> onMessages;
    std::function<void()> onSubscribed;
    std::function<void(const Error& cause)> onLost;
  };
  void SetConsumer(Consumer c) { consumer_ = std::move(c); }

  void Start();
  // Ends the subscription and the keeper thread; the index is never trusted afterwards.
  void Stop();

  bool Trusted() const { return trusted_.load(std::memory_order_acquire); }
  // Waits (through Event) until every notification of a change that Redis executed before this
  // call has been applied: a barrier (a PING on the subscription's own connection, written
  // after the call began) is answered after them. Then a read of the index sees every write
  // acknowledged to any client before the call, as a SCAN would. False when that cannot be had
  // by `deadline` (or not trusted): the caller reads by SCAN.
  //
  // Readers share barriers: every reader that arrives before the subscriber's thread writes a
  // barrier is served by it, whatever its thread, and is woken by the subscriber's thread
  // (a request coroutine that has not suspended yet by then costs nothing to wake).
  bool Sync(SteadyTime deadline);

  // A read in two steps, so that the caller's own Redis command travels while the barrier
  // does: Begin takes the keys of `prefix` at once (their names: what follows `prefix`, in
  // byte order) and asks for a barrier as Sync would (false: not trusted, nothing to finish);
  // the caller sends its command on those keys; then Finish (always, once Begin returned true)
  // waits for the barrier. kSame: the keys are what a read of the index after the barrier
  // gives, so an answer read from Redis after Begin stands; kChanged: `names` now holds those
  // keys' names, to be read again; kFailed: read by SCAN.
  //
  // Begin also gives the values of the record that the index keeps, if any (only while Redis
  // tells of flushes, see SubscriberOptions::flushNotices), and then no names (Finish gives
  // them with kChanged): kSame says that the values are what a read after the barrier finds,
  // kChanged that the names it gives must be read. Otherwise `keep` may ask for the values
  // read from Redis: when Finish then says kSame and none of the keys had a time to live,
  // KeepAt with the read's version offers them for the next reads (a key that expires sends its
  // notification only when Redis gets round to removing it).
  class Read {
   public:
    Read() = default;
    Read(const Read&) = delete;
    Read& operator=(const Read&) = delete;
    // The version of the group at Begin, to pass to KeepAt.
    const KeySet::Version& version() const { return version_; }

   private:
    friend class KeyIndex;
    std::shared_ptr<SyncGroup> group;
    uint64_t changes = 0;
    KeySet::Version version_;
    std::shared_ptr<const Record> values;
    Event done;
  };
  enum class Outcome { kSame, kChanged, kFailed };
  bool Begin(Read& read, std::string_view prefix, std::vector<std::string>& names,
             std::shared_ptr<const Record>* values, bool* keep);
  Outcome Finish(Read& read, SteadyTime deadline, std::string_view prefix,
                 std::vector<std::string>& names);

  // As Range with names, within an operation whose earlier read waited for a barrier; also
  // the kept values (or null), `keep` as for Begin, and the version to pass to KeepAt with
  // values read afterwards.
  KeySet::Version Names(std::string_view prefix, std::vector<std::string>& names,
                        std::shared_ptr<const Record>* values, bool* keep);
  void KeepAt(KeySet::Version version, std::string_view prefix,
              const std::shared_ptr<const Record>& values);

  struct SyncStats {
    uint64_t reads = 0;    // calls of Sync and Begin that waited for a barrier
    uint64_t barriers = 0;  // barriers written
  };
  SyncStats Stats() const;
  void Add(std::string_view key);
  // As KeySet::Range. Meaningful only while Trusted().
  void Range(std::string_view prefix, std::vector<std::string>& out, bool names = false) const;
  size_t Size() const;
  // As KeySet::Values.
  std::shared_ptr<const Record> Values(std::string_view prefix) const;

 private:
  void onMessages(std::vector<redis::Notification>& batch);
  void onSubscribed();
  void onLost(const Error& cause);
  void onBarrierSent();
  void onBarrier();
  void run(std::stop_token st);
  // Checks the notification setting; "" when it serves the index, else why not.
  std::string checkConfig();
  // Full SCAN of the key space into the set for build `epoch`; false when it failed or was
  // overtaken by a newer epoch.
  bool scanAll(uint64_t epoch, std::string& why);
  // Requires mu_. Starts a build: empties the set, queues notifications from now on.
  void beginBuildLocked();
  void applyLocked(std::string_view channel, std::string_view event);
  // Requires mu_. The names or kept values of `prefix` for a read (KeySet::Read), and whether
  // to offer the values it reads from Redis.
  void lookLocked(std::string_view prefix, std::vector<std::string>& names,
                  KeySet::Version* version, std::shared_ptr<const Record>* values, bool* keep);
  // Requires mu_. Recomputes trust and logs a change.
  void updateTrustLocked(const std::string& why);

  std::shared_ptr<redis::Pool> pool_;
  const std::string base_;
  const std::string channelPrefix_;  // "__keyspace@0__:"
  std::unique_ptr<redis::Subscriber> sub_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  KeySet set_;
  bool live_ = false;      // guarded by mu_
  bool configOk_ = false;  // guarded by mu_
  bool flushNotices_ = false;  // guarded by mu_: values may be kept
  bool building_ = false;  // guarded by mu_: notifications go to pending_
  bool scanning_ = false;  // guarded by mu_: the keeper runs the SCAN of this epoch
  bool built_ = false;     // guarded by mu_
  bool stopped_ = false;   // guarded by mu_
  uint64_t epoch_ = 0;     // guarded by mu_
  std::vector<std::pair<std::string, bool>> pending_;  // guarded by mu_: (key, added)
  std::atomic<bool> trusted_{false};
  // The readers of one barrier.
  struct SyncGroup {
    std::mutex mu;                // after KeyIndex::mu_ when both are held
    std::vector<Event*> waiters;  // guarded by mu
    bool finished = false;        // guarded by mu: the barrier was answered or never will be
    bool ok = false;              // guarded by mu
  };
  // Gives the readers of `g` the outcome and wakes them.
  static void finish(SyncGroup& g, bool ok);
  // Requires mu_. Fails every group: their barriers will not be answered.
  void failAllSyncLocked();
  // Requires mu_. Joins `read` to the open group (asking for a barrier when it opens one);
  // false when the index is not trusted.
  bool joinLocked(Read& read);
  // Waits for the barrier of `read`; whether it was answered while the index was trusted.
  bool await(Read& read, SteadyTime deadline);

  // Guarded by mu_: the group waiting for the next barrier to be written (null when none
  // waits), and the groups of each barrier written and not answered yet, in order (null for a
  // barrier nobody waited for).
  std::shared_ptr<SyncGroup> open_;
  std::deque<std::shared_ptr<SyncGroup>> sent_;
  SyncStats stats_;  // guarded by mu_
  std::jthread keeper_;
  Consumer consumer_;  // set before Start; called without mu_
};

}  // namespace ondrel::storage
