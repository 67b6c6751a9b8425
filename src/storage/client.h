#pragma once

// The storage module: the service's only way to Redis. It owns the naming of the metadata keys
// (records "file:<hash id>/<property>" under a prefix, the hash-id index, streams), the record
// reads and writes, raw key browsing, and the in-memory file key index (key_index.h) that lets
// per-file operations skip SCAN.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "base/wait.h"
#include "storage/hash_id_list.h"
#include "storage/record.h"

namespace ondrel::redis {
class Pool;
struct Notification;
}  // namespace ondrel::redis

namespace ondrel::storage {

class KeyIndex;

// Called on the keyspace subscription's thread: every batch of notifications of file keys, each
// established subscription, each loss (see redis::SubscriberOptions).
struct KeyspaceConsumer {
  std::function<void(std::vector<redis::Notification>& batch)> onMessages;
  std::function<void()> onSubscribed;
  std::function<void(const Error& cause)> onLost;
};

using StringMap = std::map<std::string, std::string>;

// One entry read from a stream.
struct StreamEntry {
  std::string ID;
  StringMap Values;
};

// A value match of FindByValue.
struct FindMatch {
  std::string Key;
  std::string Value;
  std::string EntryPath;
  std::string Field;
};

struct ScanKeysResult {
  std::vector<std::string> leaves;
  std::vector<std::string> branches;
  std::string cursor;
};

struct SearchKeysResult {
  std::vector<std::string> keys;
  bool truncated = false;
};

struct FindByValueResult {
  std::vector<FindMatch> matches;
  bool truncated = false;
};

struct KeyInfo {
  std::string type;
  std::string value;
  bool exists = false;
};

// Each of "*", "?", "[", "]" and "\" preceded by a backslash; invalid UTF-8 becomes U+FFFD.
std::string escapeGlob(std::string_view s);

// The storage client: the only way the service's code reaches Redis. It owns the connection
// pool, the naming of keys (the prefix, "file:<hash id>/<property>", the hash-id index) and the
// file key index. Every data operation fails with "not connected" (kUnavailable) before the
// first Connect and runs under its own deadline.
//
// Locking: the operations on one file's record (raw keys included) hold that file's stripe lock
// throughout (shared, or exclusive for its read-modify-writes), so that no read-modify-write of a
// record by this service interleaves with another change of it. Whole-store reads, streams and
// key browsing hold the bulk lock shared; only ClearAllMetadata (with every stripe) and Close
// hold it exclusively. The health check and the handle hold no lock.
class Client {
 public:
  explicit Client(std::string prefix = "");
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // "redis://host:port" or "host:port". "failed to connect to Redis: <cause>" when PING fails.
  Error Connect(const std::string& url);
  // How many of the pool's connections are driven by the event loops of the threads that call
  // (one per loop): one per core this process may run on, at most 8 of the 10.
  static int LoopConnections();
  Error Close();
  bool IsConnected() const;
  // PING under 2 s; false before Connect and after Close.
  bool Health();
  // The raw handle shared with the metadata publisher; null before the first Connect.
  std::shared_ptr<redis::Pool> GetRedisClient() const;

  // The in-memory index of file keys (see KeyIndex), used by the per-file operations while it
  // is trusted. "not connected" before Connect; a second start does nothing.
  Error StartKeyIndex();
  // What else follows the index's keyspace subscription (the metadata event publisher, in its
  // mode without a subscription of its own): one subscription feeds both. Taken only before the
  // index first starts: false (and not taken) once it has started, even if it stopped since.
  bool SetKeyspaceConsumer(KeyspaceConsumer consumer);
  // Stops it for good; the per-file operations read by SCAN again.
  void StopKeyIndex();
  // Waits until every keyspace notification of a change that Redis executed before the call
  // has been handed to the consumer (see SetKeyspaceConsumer); false when that cannot be had
  // by `deadline` (no index started, or its subscription broke).
  bool SettleKeyspace(std::chrono::steady_clock::time_point deadline) const;
  // The keys of one file (with the prefix) as the index holds them, in no fixed order; nullopt
  // while the index is not trusted (or not started).
  std::optional<std::vector<std::string>> IndexedFileKeys(const std::string& hashId) const;
  // Whether the index keeps the values of the file's record for the next reads.
  bool IndexKeepsValues(const std::string& hashId) const;
  // What the file key index and the indexes beside it hold and count (metrics, tests). The
  // index's own figures are zeros (and `started` false) while it was never started; the
  // lookup and list counters count from the client's making, walks included.
  struct IndexCounts {
    bool started = false;       // StartKeyIndex made the index (it may have stopped since)
    bool trusted = false;       // the index answers reads
    size_t keys = 0;            // file keys
    size_t valueBytes = 0;      // record values kept for the next reads
    size_t imageRecords = 0;    // records with a poster or backdrop identifier
    size_t imageDirty = 0;      // of those, records waiting to be read again
    size_t keptIds = 0;         // hash ids of the kept list (0: none kept)
    size_t keptIdBytes = 0;     // its memory
    uint64_t builds = 0;        // full builds finished
    double buildSeconds = 0;    // their time, from the start of the SCAN to the trust
    uint64_t barrierReads = 0;  // reads that waited for a barrier
    uint64_t barriers = 0;      // barriers written
    // Identifier lookups answered from the image index and by the walk; hash-id lists given
    // from the kept list and by a walk.
    uint64_t lookupsIndexed = 0;
    uint64_t lookupsWalked = 0;
    uint64_t idListsKept = 0;
    uint64_t idListsWalked = 0;
  };
  IndexCounts IndexStatistics() const;

  // Streams (names used as they stand, without the prefix).
  Result<std::string> XAdd(const std::string& stream, int64_t maxLen, const StringMap& values);
  Error ClearStream(const std::string& stream);
  Result<std::vector<StreamEntry>> XRevRange(const std::string& stream, std::string start,
                                             std::string end, int64_t count);

  // Per-file records. GetMetadataFlat gives nullopt when the file has no keys.
  Result<std::optional<StringMap>> GetMetadataFlat(const std::string& hashId);
  // The record reads of one operation (a listing, a search): once one of them has brought the
  // file key index up to every write acknowledged before it began, the others read the index
  // as it stands, without a barrier each. Every read still sees what was written before the
  // operation began.
  struct RecordReads {
    bool indexSynced = false;
  };
  Result<std::optional<StringMap>> GetMetadataFlat(const std::string& hashId, RecordReads& reads);
  // As GetMetadataFlat, as a Record (null: no record), which the file key index may share.
  Result<std::shared_ptr<const Record>> GetRecord(const std::string& hashId);
  Result<std::shared_ptr<const Record>> GetRecord(const std::string& hashId, RecordReads& reads);
  Error SetMetadataFlat(const std::string& hashId, const StringMap& values);
  // Number of entries of the map.
  Result<int64_t> MergeMetadataFlat(const std::string& hashId, const StringMap& values);
  // Every hash id of the index, each once, shared: while the file key index is trusted (and
  // Redis gives flush notices), the list that the last walk gave is kept and given again until
  // anything changes the index key (KeyIndex::KeptIds), so that a page of a listing costs its
  // window; otherwise a walk in pages (SSCAN), under 60 s. "smembers failed: <cause>".
  Result<std::shared_ptr<const HashIdList>> HashIDs();
  // HashIDs as a vector of its own.
  Result<std::vector<std::string>> GetAllHashIDs();
  // The number of hash ids in the index (SCARD, 5 s). "scard failed: <cause>".
  Result<int64_t> CountHashIDs();
  // Empty text for a missing key.
  Result<std::string> GetProperty(const std::string& hashId, const std::string& property);
  Error SetProperty(const std::string& hashId, const std::string& property,
                    const std::string& value);
  Error DeleteProperty(const std::string& hashId, const std::string& property);
  // The property of each file, in the order of `hashIds`, read with pipelined MGETs in batches
  // under one 60 s deadline. nullopt where the key is missing, holds no string, or its batch
  // could not be read (a transport error or the deadline): each entry fails as its own GET would.
  // Fails as a whole only with "not connected".
  Result<std::vector<std::optional<std::string>>> GetPropertyOfEach(
      const std::vector<std::string>& hashIds, const std::string& property);
  // Whether the value was appended to the "|"-separated set.
  Result<bool> AddToSet(const std::string& hashId, const std::string& property,
                        const std::string& value);
  // The number of keys deleted.
  Result<int64_t> DeleteMetadata(const std::string& hashId);
  // Empty text when not found. Where several records carry the identifier, the one whose hash
  // id is the smallest in byte order wins. While the file key index is trusted (with flush
  // notices) the records that may carry it come from the index's image identifiers, and only
  // those are read; otherwise every record of the index key is read.
  Result<std::string> LookupPathByCID(const std::string& cid);
  Result<int64_t> ClearAllMetadata();

  // Raw key browsing (keys without the prefix).
  Result<std::string> GetMemoryInfo();
  Result<ScanKeysResult> ScanKeys(const std::string& prefix, const std::string& delimiter,
                                  const std::string& cursor, int64_t max);
  Result<SearchKeysResult> SearchKeys(const std::string& contains, int64_t max);
  Result<FindByValueResult> FindByValue(const std::string& contains,
                                        const std::vector<std::string>& fields, int64_t max);
  Result<KeyInfo> GetKeyInfo(const std::string& key);
  Error SetRawValue(const std::string& key, const std::string& value);
  Result<bool> DeleteRawKey(const std::string& key);
  Error IndexAdd(const std::string& hashId);
  Result<bool> IndexRemoveIfEmpty(const std::string& hashId);

 private:
  // What one operation runs with: taken once at its start, so that a Connect or a Close meanwhile
  // cannot pull the pool from under it (a closed pool fails its calls at once). Every handle
  // lives as long as the client: reading the current one is one load, with no reference count
  // that every I/O thread would write on every call.
  struct Handle {
    std::shared_ptr<redis::Pool> pool;
    std::shared_ptr<KeyIndex> index;  // null until StartKeyIndex
  };
  using HandlePtr = const Handle*;
  HandlePtr handle() const { return handle_.load(std::memory_order_acquire); }
  // Makes `next` the current handle. A pool that `next` no longer holds and that never answered
  // is closed (the attempts of a connection loop leave no threads behind).
  void replaceHandle(Handle next) REQUIRES(configMu_);

  std::string buildKey(std::string_view k) const;
  std::string buildKeyPrefix(std::string_view hashId) const;
  std::string buildIndexKey() const;

  // The lock of the record of `hashId`; of a raw key, that of the record it belongs to (the
  // stripe of the key itself when it belongs to none).
  SharedMutex& stripe(std::string_view hashId) const;
  SharedMutex& stripeOfKey(std::string_view key) const;

  using Deadline = std::chrono::steady_clock::time_point;
  // SCAN MATCH pattern of all keys of one file, the hash id escaped so that it matches only
  // its own keys.
  std::string filePattern(std::string_view hashId) const;
  // The one enumeration of a file's keys: calls `page` with each non-empty page of keys until
  // the enumeration ends or `page` returns false. The keys come from the key index while it is
  // trusted and has caught up with the notifications of every change made before the call
  // (`fromIndex` then set: an entry may have outlived its key), else from SCAN pages.
  // Returns the SCAN error unwrapped. The caller holds the file's stripe.
  Error scanFileKeys(const Handle& h, const std::string& hashId, Deadline deadline,
                     const std::function<bool(std::vector<std::string>&)>& page,
                     bool* fromIndex = nullptr) const;
  // Tells the key index of a key about to be written (before the write is sent, so that no
  // notification of a later change by another client can be overtaken).
  static void noteWrite(const Handle& h, std::string_view key);
  // SCAN MATCH pattern COUNT 1000 from cursor 0, calling `page` with each non-empty page until
  // the iteration ends or `page` returns false. Returns the SCAN error unwrapped.
  static Error scanPattern(const Handle& h, const std::string& pattern, Deadline deadline,
                           const std::function<bool(std::vector<std::string>&)>& page);
  // The TYPE of key `k` ("none" when it does not exist); "type failed: ..." on error.
  static Result<std::string> typeOf(const Handle& h, const std::string& k, Deadline deadline);
  // One SET per entry in one pipeline; "pipeline exec failed: ..." on error.
  Error writeMap(const Handle& h, const std::string& hashId, const StringMap& values,
                 Deadline deadline);
  // Every member of the index, in pages, each once; "smembers failed: ..." on error.
  Result<std::vector<std::string>> getAllHashIDsInternal(const Handle& h, Deadline deadline);
  // Whether the file key index may answer: it is trusted and caught up, within a short wait,
  // with every notification of a write acknowledged before this call.
  static bool indexCaughtUp(const Handle& h, Deadline deadline);
  // The kept hash-id list (see HashIDs), or null with `*gen` for KeepIds (0: keep nothing).
  static std::shared_ptr<const HashIdList> keptIds(const Handle& h, Deadline deadline,
                                                   uint64_t* gen);
  // LookupPathByCID from the image index; nullopt when the index cannot answer.
  std::optional<std::string> lookupIndexed(const Handle& h, const std::string& cid,
                                           Deadline deadline) const;
  // The values of the `n` keys key(0) ... key(n - 1), read with pipelined MGET batches (keys
  // are built one round at a time); nullopt as in GetPropertyOfEach.
  static std::vector<std::optional<std::string>> mgetEach(
      const Handle& h, size_t n, const std::function<std::string(size_t)>& key, Deadline deadline);

  std::string prefix_;
  // Replaced whole (under configMu_) by Connect and StartKeyIndex; read without a lock.
  std::atomic<const Handle*> handle_;
  std::atomic<bool> connected_{false};
  // Serializes the changes of the handle and of the consumer; never held across a wait.
  Mutex configMu_;
  // Every handle the client had, the current one last.
  std::vector<std::unique_ptr<const Handle>> handles_ GUARDED_BY(configMu_);
  KeyspaceConsumer consumer_ GUARDED_BY(configMu_);  // handed to the key index when it starts
  // The records' locks, by a hash of the hash id. Fair and writer-preferring, waiting through
  // Event: held across Redis round trips. A holder of several takes them in index order.
  static constexpr size_t kStripes = 64;
  mutable std::array<SharedMutex, kStripes> stripes_;
  // Held shared by the operations that hold no stripe; taken before the stripes.
  mutable SharedMutex bulkMu_;
  mutable std::atomic<uint64_t> lookupsIndexed_{0}, lookupsWalked_{0};
  std::atomic<uint64_t> idListsKept_{0}, idListsWalked_{0};
};

}  // namespace ondrel::storage
