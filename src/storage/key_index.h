#pragma once

// The file key index: an in-memory copy of which file keys exist (and of records read lately),
// kept by Redis's keyspace notifications, and the read protocol that lets a record read trust
// it instead of a SCAN.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/component.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/wait.h"
#include "storage/hash_id_list.h"
#include "storage/image_index.h"
#include "storage/key_set.h"
#include "storage/record.h"

namespace ondrel::redis {
class Pool;
class Subscriber;
struct Notification;
}  // namespace ondrel::redis

namespace ondrel::storage {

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
class KeyIndex : public Component {
 private:
  struct SyncGroup;

 public:
  // `base` is the client's prefix followed by "file:"; `pool` serves the SCAN and the
  // CONFIG GET; the subscription dials `pool`'s address.
  KeyIndex(std::shared_ptr<redis::Pool> pool, std::string base);
  ~KeyIndex() override;  // Stop()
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

  // Subscribes and starts the keeper thread (which builds the set); never fails. A second
  // start, or one after Stop, does nothing.
  Error Start() override;
  // Ends the subscription and waits for the keeper thread (at most the build SCAN's deadline);
  // the index is never trusted afterwards.
  void Stop() override;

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
  // The same wait, trusted or not: once it returned true, every notification of a change that
  // Redis executed before the call has been handed to the consumer. False when the
  // subscription broke, the index stopped or `deadline` passed first.
  bool Settle(SteadyTime deadline);

  // The caller's reader of one record's keys, for ReadRecord.
  class Fetch {
   public:
    // Reads the keys named (what follows the prefix: in byte order, each once) in place of
    // anything read before. Returns the record read, or null: no values, or the read failed
    // (the caller keeps its error). With `keep` the read also tells whether the index may keep
    // the values (`*keepable`: no key had a time to live) and then gives a record even when it
    // found no values (no record at all is kept too).
    virtual std::shared_ptr<const Record> Read(std::vector<std::string>& names, bool keep,
                                               bool* keepable) = 0;

   protected:
    ~Fetch() = default;
  };
  // One read of the record of `prefix` (the base, a hash id, "/") that the index vouches for
  // (see kReadSteps below), or false: the caller reads by SCAN. `synced` is the operation's: set
  // once one of its reads waited for a barrier, after which its reads use the index as it
  // stands. A barrier is waited for `barrierWait` at most (and not past `deadline`). `*record`
  // is the values kept or fetched (null: none).
  bool ReadRecord(std::string_view prefix, SteadyTime deadline,
                  std::chrono::steady_clock::duration barrierWait, bool& synced, Fetch& fetch,
                  std::shared_ptr<const Record>* record);

  struct SyncStats {
    uint64_t reads = 0;     // calls of Sync and record reads that waited for a barrier
    uint64_t barriers = 0;  // barriers written
    uint64_t builds = 0;    // builds finished
    uint64_t buildNs = 0;   // their time, from the start of the SCAN to the trust
    // As they stand when Stats is called.
    bool trusted = false;
    size_t keys = 0;
    size_t valueBytes = 0;  // kept record values
  };
  SyncStats Stats() const;
  void Add(std::string_view key);
  // As KeySet::Range. Meaningful only while Trusted().
  void Range(std::string_view prefix, std::vector<std::string>& out, bool names = false) const;
  size_t Size() const;
  // As KeySet::Values.
  std::shared_ptr<const Record> Values(std::string_view prefix) const;

  // ---- Beside the key set, trusted by the same rules and only with flush notices ----
  //
  // The records that may carry `value` as "poster" or "backdrop" (ImageIndex::Candidates), once
  // Sync succeeded: false when the index is not trusted, Redis gives no flush notices, or more
  // than `maxDirty` records wait to be read again (then the caller walks the records).
  //
  // With `*answer` set, the answer of an earlier lookup of `value` that still stands: no
  // notification of a "poster", "backdrop", "posterPath" or "backdropPath" key nor of the index
  // key came since it was read (and it depends on no time to live); then `out` is left alone.
  // Otherwise `*gen` is what KeepLookup needs.
  bool ImageCandidates(std::string_view value, size_t maxDirty, std::vector<std::string>& out,
                       std::optional<std::string>* answer, uint64_t* gen) EXCLUDES(mu_);
  // Keeps `answer` for `value`, read after ImageCandidates gave `gen`, while nothing changed
  // since; at most kKeptLookups answers are kept (all are dropped past that).
  void KeepLookup(std::string_view value, uint64_t gen, std::string answer) EXCLUDES(mu_);
  static constexpr size_t kKeptLookups = 65536;
  // The hash-id list kept from the last walk of the index key, once Sync succeeded; null when
  // none is kept. `*gen` is what KeepIds needs (0: nothing may be kept now).
  std::shared_ptr<const HashIdList> KeptIds(uint64_t* gen) const EXCLUDES(mu_);
  // Keeps `ids`, a walk of the index key begun after KeptIds gave `gen`, while nothing changed
  // the index key since (any notification of it, a flush, a loss of trust drops it) and it
  // holds at most the bound of kept hash ids.
  void KeepIds(uint64_t gen, std::shared_ptr<const HashIdList> ids) EXCLUDES(mu_);
  // The bound of a kept hash-id list (HashIdList::bytes).
  static constexpr size_t kKeptIdBytes = size_t{128} << 20;

  struct IndexStats {
    size_t keys = 0;          // file keys held
    size_t imageRecords = 0;  // records held with a poster or backdrop
    size_t imageDirty = 0;    // records waiting to be read again
    size_t keptIds = 0;       // hash ids of the kept list (0: none kept)
    size_t keptIdBytes = 0;
  };
  IndexStats Statistics() const EXCLUDES(mu_);

 private:
  // ---- The record read (key_index_read.cc) ----
  //
  // A record read takes the names of the record's keys from the index, or the values it keeps,
  // and fetches the values of those names while a barrier travels (Begin); once the barrier is
  // answered (Finish) the index tells whether the names still stand. What follows, by what
  // vouches for the names and whether the index gave kept values or the caller fetched:
  enum class Vouch : uint8_t {
    kEarlierBarrier,  // an earlier read of the operation waited for a barrier: no barrier now
    kSame,            // this read's barrier: the keys (and kept values) are as they were
    kChanged,         // this read's barrier: the keys changed meanwhile; Finish gave the names
    kFailed,          // no barrier answered in time (or trust went): SCAN
  };
  enum class ReadStep : uint8_t {
    kAnswer,      // the kept values stand
    kKeep,        // the fetched values stand; offered to the index for the next reads
    kFetchAgain,  // fetch the names Finish gave; those values stand, not kept
    kScan,        // the index cannot vouch: the caller reads by SCAN
  };
  struct StepFor {
    ReadStep kept;
    ReadStep fetched;
  };
  static constexpr StepFor kReadSteps[] = {
      /* kEarlierBarrier */ {ReadStep::kAnswer, ReadStep::kKeep},
      /* kSame           */ {ReadStep::kAnswer, ReadStep::kKeep},
      /* kChanged        */ {ReadStep::kFetchAgain, ReadStep::kFetchAgain},
      /* kFailed         */ {ReadStep::kScan, ReadStep::kScan},
  };

  // One read's barrier: its group, and what the index held when it joined.
  struct Read {
    std::shared_ptr<SyncGroup> group;
    uint64_t changes = 0;
    KeySet::Version version;
    std::shared_ptr<const Record> values;
    Event done;
  };
  // Takes the names (or kept values) of `prefix` and asks for a barrier as Sync would; false:
  // not trusted, nothing to finish. `*keep`: whether to offer the values read from Redis.
  bool begin(Read& read, std::string_view prefix, std::vector<std::string>& names,
             std::shared_ptr<const Record>* values, bool* keep) EXCLUDES(mu_);
  // Waits for the barrier of `read` (once begin returned true) and tells whether the names or
  // kept values still stand; with kChanged `names` holds the names now.
  Vouch finish(Read& read, SteadyTime deadline, std::string_view prefix,
               std::vector<std::string>& names) EXCLUDES(mu_);
  // The names or kept values of `prefix` as they stand, for a read of an operation whose
  // earlier read waited for a barrier; the version to keep the values read afterwards at.
  KeySet::Version names(std::string_view prefix, std::vector<std::string>& names,
                        std::shared_ptr<const Record>* values, bool* keep) EXCLUDES(mu_);
  // Keeps `values` when the group is still at `version`.
  void keepAt(KeySet::Version version, std::string_view prefix,
              const std::shared_ptr<const Record>& values) EXCLUDES(mu_);
  // The names or kept values of `prefix` for a read (KeySet::Read), and whether to offer the
  // values it reads from Redis.
  void lookLocked(std::string_view prefix, std::vector<std::string>& names,
                  KeySet::Version* version, std::shared_ptr<const Record>* values, bool* keep)
      REQUIRES(mu_);

  // ---- Notifications (key_index.cc) ----
  void onMessages(std::vector<redis::Notification>& batch) EXCLUDES(mu_);
  void applyLocked(std::string_view channel, std::string_view event) REQUIRES(mu_);
  // A key added or removed (outside a build): the set, and what lies beside it.
  void noteKeyLocked(std::string_view key, bool added) REQUIRES(mu_);
  // What follows the base in `key` when it is the poster or backdrop key of a record: marks it.
  void markImagesLocked(std::string_view key) REQUIRES(mu_);
  void dropIdsLocked() REQUIRES(mu_);
  // A change that may alter lookups' answers: the kept answers no longer stand.
  void imagesChangedLocked() REQUIRES(mu_);
  // Reads again up to one batch of the records marked in the image index; false when Redis
  // could not be read.
  bool drainImages() EXCLUDES(mu_);

  // ---- Trust and build (key_index_build.cc) ----
  void onSubscribed() EXCLUDES(mu_);
  void onLost(const Error& cause) EXCLUDES(mu_);
  void run(std::stop_token st) EXCLUDES(mu_);
  // Checks the notification setting; "" when it serves the index, else why not.
  std::string checkConfig();
  // Full SCAN of the key space into the set for build `epoch`; false when it failed or was
  // overtaken by a newer epoch.
  bool scanAll(uint64_t epoch, std::string& why) EXCLUDES(mu_);
  // Starts a build: empties the set, queues notifications from now on.
  void beginBuildLocked() REQUIRES(mu_);
  // Recomputes trust and logs a change.
  void updateTrustLocked(const std::string& why) REQUIRES(mu_);

  // ---- Barriers (key_index_barriers.cc) ----
  void onBarrierSent() EXCLUDES(mu_);
  void onBarrier() EXCLUDES(mu_);
  // The readers of one barrier.
  struct SyncGroup {
    Mutex mu;
    std::vector<Event*> waiters GUARDED_BY(mu);
    bool finished GUARDED_BY(mu) = false;  // the barrier was answered or never will be
    bool ok GUARDED_BY(mu) = false;
  };
  // Gives the readers of `g` the outcome and wakes them.
  static void finishGroup(SyncGroup& g, bool ok) EXCLUDES(g.mu);
  // Fails every group: their barriers will not be answered.
  void failAllSyncLocked() REQUIRES(mu_);
  // Joins `read` to the open group (asking for a barrier when it opens one); false when the
  // index is not trusted (and `needTrust`) or has no subscription.
  bool joinLocked(Read& read, bool needTrust = true) REQUIRES(mu_);
  // Waits for the barrier of `read`; whether it was answered (while the index was trusted, with
  // `needTrust`).
  bool await(Read& read, SteadyTime deadline, bool needTrust = true);
  // One barrier of its own (Sync, Settle): joins and waits. False once stopped.
  bool barrier(SteadyTime deadline, bool needTrust) EXCLUDES(mu_);
  // The set's count of changes without mu_, which KeySet::changes allows.
  uint64_t changesUnlocked() const NO_THREAD_SAFETY_ANALYSIS { return set_.changes(); }

  std::shared_ptr<redis::Pool> pool_;
  const std::string base_;
  const std::string channelPrefix_;  // "__keyspace@0__:"
  // Set by Start, taken by Stop; a SyncGroup's mu is taken after it when both are held.
  std::unique_ptr<redis::Subscriber> sub_ GUARDED_BY(mu_);

  mutable Mutex mu_;
  CondVar cv_;
  KeySet set_ GUARDED_BY(mu_);
  bool live_ GUARDED_BY(mu_) = false;
  bool configOk_ GUARDED_BY(mu_) = false;
  bool flushNotices_ GUARDED_BY(mu_) = false;  // values may be kept
  bool building_ GUARDED_BY(mu_) = false;      // notifications go to pending_
  bool scanning_ GUARDED_BY(mu_) = false;      // the keeper runs the SCAN of this epoch
  bool built_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
  uint64_t epoch_ GUARDED_BY(mu_) = 0;
  std::vector<std::pair<std::string, bool>> pending_ GUARDED_BY(mu_);  // (key, added)
  ImageIndex images_ GUARDED_BY(mu_);
  // Counts the notifications that may change a lookup's answer (see ImageCandidates), flushes
  // and losses of trust; the answers kept at the count they were read at.
  uint64_t imageGen_ GUARDED_BY(mu_) = 1;
  struct KeptLookup {
    std::string answer;
    uint64_t gen = 0;
  };
  std::unordered_map<std::string, KeptLookup, ImageIndex::TextHash, std::equal_to<>> lookups_
      GUARDED_BY(mu_);
  std::shared_ptr<const HashIdList> keptIds_ GUARDED_BY(mu_);
  uint64_t idsGen_ GUARDED_BY(mu_) = 1;  // counts the drops of the kept list
  // Set when a build finished, until the image index has read what it marked (logged).
  bool imagesPending_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point builtAt_ GUARDED_BY(mu_);
  std::atomic<bool> trusted_{false};

  // The group waiting for the next barrier to be written (null when none waits), and the
  // groups of each barrier written and not answered yet, in order (null for a barrier nobody
  // waited for).
  std::shared_ptr<SyncGroup> open_ GUARDED_BY(mu_);
  std::deque<std::shared_ptr<SyncGroup>> sent_ GUARDED_BY(mu_);
  SyncStats stats_ GUARDED_BY(mu_);
  std::jthread keeper_;
  Consumer consumer_;  // set before Start; called without mu_
};

}  // namespace ondrel::storage
