/*
 * Holds what the storage operations build on: key naming, pattern escaping, the stripe locks, key
 * enumeration, and the life of the connection and of the key index. Connect() and StartKeyIndex()
 * publish a new constant handle, pool plus index, through an atomic pointer; an operation loads it
 * once and works with it to its end. Enumeration of a file's keys asks the index first and falls
 * back to SCAN. Close() waits a bounded time for the locks and then closes the pool even if some
 * are still held elsewhere.
 */
#include "storage/client.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "redis/pool.h"
#include "redis/scan.h"
#include "storage/client_internal.h"
#include "storage/key_index.h"

namespace ondrel::storage {

using namespace std::chrono_literals;
using namespace internal;
using redis::Deadline;
using redis::Reply;

// ---- Shared helpers ---------------------------------------------------------------------

namespace internal {

const Argv& KeysCommand(Argv& argv, const char* cmd, const std::vector<std::string>& keys,
                        size_t first, size_t last) {
  // `first` must not exceed keys.size(), or last - first wraps round. With 5 keys, first 3 and
  // last 6, `last` becomes 5 and argv holds the command and keys 3 and 4. The returned reference
  // is argv itself, refilled by the next call.
  last = std::min(last, keys.size());
  argv.clear();
  argv.reserve(last - first + 1);
  argv.emplace_back(cmd);
  argv.insert(argv.end(), keys.begin() + static_cast<std::ptrdiff_t>(first),
              keys.begin() + static_cast<std::ptrdiff_t>(last));
  return argv;
}

Error PipelineError(const Result<std::vector<Reply>>& r) {
  if (r.failed()) return r.error();
  // A pipeline can succeed as a whole while single commands in it fail, so the replies are
  // searched for the first error.
  for (const auto& rep : *r) {
    if (rep.IsError()) return Error::Internal(rep.str);
  }
  return Ok();
}

std::string StripPrefix(std::string key, const std::string& prefix) {
  if (!prefix.empty() && key.compare(0, prefix.size(), prefix) == 0) key.erase(0, prefix.size());
  return key;
}

size_t StripeIndex(std::string_view hashId) {
  return std::hash<std::string_view>()(hashId) % kRecordStripes;
}

// The analysis cannot follow a set of locks held by index.
AllStripes::AllStripes(std::span<SharedMutex> stripes,
                       SteadyTime deadline) NO_THREAD_SAFETY_ANALYSIS : stripes_(stripes) {
  held_.reserve(stripes.size());
  for (SharedMutex& s : stripes_) {
    // A stripe not had by the deadline is left out and the rest are still tried, so held_ may be
    // partial; the destructor releases just what is in it.
    if (s.try_lock_until(deadline)) held_.push_back(&s);
  }
}

AllStripes::~AllStripes() NO_THREAD_SAFETY_ANALYSIS {
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) (*it)->unlock();
}

}  // namespace internal

std::string escapeGlob(std::string_view s) {
  // Invalid UTF-8 of user text becomes U+FFFD first; the pattern characters are all ASCII.
  std::string clean;
  clean.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 1;
    int32_t c = text::DecodeRune(s, i, len);
    if (c < 0) {
      text::AppendRune(clean, 0xFFFD);
    } else {
      clean.append(s.substr(i, len));
    }
    i += len;
  }
  return redis::EscapeMatch(clean);
}

// ---- Key naming -------------------------------------------------------------------------

Client::Client(std::string prefix) : prefix_(std::move(prefix)) {
  MutexLock lock(configMu_);
  // An empty handle stands in until the first Connect, so handle() is not null and operations test
  // h->pool instead.
  handles_.push_back(std::make_unique<const Handle>());
  handle_.store(handles_.back().get(), std::memory_order_release);
}

void Client::replaceHandle(Handle next) {
  const Handle* prev = handle();
  // Connect() sets connected_ after its PING, so while no attempt has succeeded, each new one
  // closes the pool of the one before. StartKeyIndex() passes the same pool, which stays open.
  if (prev->pool && prev->pool != next.pool && !connected_) (void)prev->pool->Close();
  handles_.push_back(std::make_unique<const Handle>(std::move(next)));
  handle_.store(handles_.back().get(), std::memory_order_release);
}

Client::~Client() = default;

std::string Client::buildKey(std::string_view k) const {
  std::string out = prefix_;
  out.append(k);
  return out;
}

std::string Client::buildKeyPrefix(std::string_view hashId) const {
  std::string k = "file:";
  k.append(hashId);
  k.push_back('/');
  return buildKey(k);
}

// No slash follows the name, so no file's pattern or key range takes it in, although it lies under
// "file:".
std::string Client::buildIndexKey() const { return buildKey("file:__index__"); }

// The per-file pattern escapes byte by byte: a hash id is opaque and may hold any bytes, and
// a pattern that rewrote its invalid UTF-8 would no longer match the file's own keys.
std::string Client::filePattern(std::string_view hashId) const {
  return buildKey("file:" + redis::EscapeMatch(hashId) + "/") + "*";
}

SharedMutex& Client::stripe(std::string_view hashId) const {
  static_assert(kStripes == kRecordStripes);
  return stripes_[StripeIndex(hashId)];
}

SharedMutex& Client::stripeOfKey(std::string_view key) const {
  constexpr std::string_view kFile = "file:";
  if (key.substr(0, kFile.size()) == kFile) {
    std::string_view rest = key.substr(kFile.size());
    // For "file:ab/title" the lock is that of "ab", the one the operations on that file's record
    // take; "file:ab" or "note" lock by their whole text.
    if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
      return stripe(rest.substr(0, slash));
    }
  }
  return stripe(key);
}

// ---- Key enumeration --------------------------------------------------------------------

bool Client::indexCaughtUp(const Handle& h, Deadline deadline) {
  // False is no failure, merely the signal to read by SCAN. Sync() is asked only of a trusted
  // index and waits no longer than the nearer of the two times.
  return h.index && h.index->Trusted() &&
         h.index->Sync(std::min(deadline, std::chrono::steady_clock::now() + kIndexSyncWait));
}

Error Client::scanFileKeys(const Handle& h, const std::string& hashId, Deadline deadline,
                           const std::function<bool(std::vector<std::string>&)>& page,
                           bool* fromIndex) const {
  // The wait for the index to catch up with the notifications is short: past it, SCAN.
  if (indexCaughtUp(h, deadline)) {
    if (fromIndex) *fromIndex = true;
    std::vector<std::string> keys;
    h.index->Range(buildKeyPrefix(hashId), keys);
    ForPages(keys, page);
    return Ok();
  }
  if (fromIndex) *fromIndex = false;
  return scanPattern(h, filePattern(hashId), deadline, page);
}

void Client::noteWrite(const Handle& h, std::string_view key) {
  if (h.index) h.index->Add(key);
}

Error Client::scanPattern(const Handle& h, const std::string& pattern, Deadline deadline,
                          const std::function<bool(std::vector<std::string>&)>& page) {
  std::string cursor = "0";
  std::vector<std::string> keys;
  do {
    auto r = h.pool->Call({"SCAN", cursor, "MATCH", pattern, "COUNT", kScanCount}, deadline);
    if (r.failed()) return r.error();
    if (!redis::ParseScanReply(*r, cursor, keys)) return Unexpected("SCAN");
    // "0" both starts and ends the iteration, hence the loop test at the bottom. Redis may send an
    // empty page before the end and the same key twice, so empty pages are passed over and `page`
    // must bear repeats.
    if (!keys.empty() && !page(keys)) return Ok();
  } while (cursor != "0");
  return Ok();
}

// ---- The file key index -----------------------------------------------------------------

Error Client::StartKeyIndex() {
  MutexLock lock(configMu_);
  HandlePtr h = handle();
  if (!h->pool) return NotConnected();
  if (h->index) return Ok();
  auto index = std::make_shared<KeyIndex>(h->pool, buildKey("file:"));
  index->SetConsumer({consumer_.onMessages, consumer_.onSubscribed, consumer_.onLost});
  // Published before Start(), so writes made while the index builds already reach it through
  // noteWrite(); until it is trusted, indexCaughtUp() keeps readers on SCAN.
  replaceHandle(Handle{h->pool, index});
  return index->Start();
}

bool Client::SetKeyspaceConsumer(KeyspaceConsumer consumer) {
  MutexLock lock(configMu_);
  // StartKeyIndex() hands the consumer over under this same lock, when it makes the index; one
  // taken later would not reach it.
  if (handle()->index) return false;
  consumer_ = std::move(consumer);
  return true;
}

void Client::StopKeyIndex() {
  // The index stays in the handle after its stop, so StartKeyIndex() makes no second one and
  // SetKeyspaceConsumer() still refuses.
  if (HandlePtr h = handle(); h->index) h->index->Stop();
}

bool Client::SettleKeyspace(std::chrono::steady_clock::time_point deadline) const {
  HandlePtr h = handle();
  return h->index && h->index->Settle(deadline);
}

std::optional<std::vector<std::string>> Client::IndexedFileKeys(const std::string& hashId) const {
  HandlePtr h = handle();
  // Trust is tested but Sync() is not called, so the keys may lag behind the newest writes, unlike
  // in scanFileKeys().
  if (!h->index || !h->index->Trusted()) return std::nullopt;
  std::vector<std::string> keys;
  h->index->Range(buildKeyPrefix(hashId), keys);
  return keys;
}

bool Client::IndexKeepsValues(const std::string& hashId) const {
  HandlePtr h = handle();
  return h->index && h->index->Trusted() && h->index->Values(buildKeyPrefix(hashId));
}

Client::IndexCounts Client::IndexStatistics() const {
  HandlePtr h = handle();
  IndexCounts c;
  c.lookupsIndexed = lookupsIndexed_.load(std::memory_order_relaxed);
  c.lookupsWalked = lookupsWalked_.load(std::memory_order_relaxed);
  c.idListsKept = idListsKept_.load(std::memory_order_relaxed);
  c.idListsWalked = idListsWalked_.load(std::memory_order_relaxed);
  if (!h->index) return c;
  c.started = true;
  const KeyIndex::SyncStats sync = h->index->Stats();
  c.trusted = sync.trusted;
  c.valueBytes = sync.valueBytes;
  c.builds = sync.builds;
  c.buildSeconds = static_cast<double>(sync.buildNs) / 1e9;
  c.barrierReads = sync.reads;
  c.barriers = sync.barriers;
  const KeyIndex::IndexStats s = h->index->Statistics();
  c.keys = s.keys;
  c.imageRecords = s.imageRecords;
  c.imageDirty = s.imageDirty;
  c.keptIds = s.keptIds;
  c.keptIdBytes = s.keptIdBytes;
  return c;
}

// ---- Connection -------------------------------------------------------------------------

int Client::LoopConnections() { return redis::DefaultLoopConnections(kPoolSize); }

Error Client::Connect(const std::string& url) {
  std::string addr = url;
  if (addr.rfind("redis://", 0) == 0) addr.erase(0, 8);
  redis::Options opts;
  opts.addr = addr;
  opts.dialTimeout = 5s;
  opts.readTimeout = 30s;
  opts.writeTimeout = 30s;
  opts.poolSize = kPoolSize;
  // Request coroutines reach Redis through their own I/O thread's connection.
  opts.loopConnections = LoopConnections();
  // An earlier pool that answered stays usable by whoever still holds it (the metadata
  // publisher, an operation in flight); one that never answered is closed (replaceHandle).
  auto pool = std::make_shared<redis::Pool>(std::move(opts));
  {
    MutexLock lock(configMu_);
    replaceHandle(Handle{pool, handle()->index});
  }
  // Sent with configMu_ released, as the wait may take 5 s. If it fails, the new pool still stays
  // the current one and connected_ keeps its value.
  auto r = pool->Call({"PING"}, redis::After(5s));
  if (r.failed()) return Error::Wrap("failed to connect to Redis", r.error());
  connected_ = true;
  LOGF("{} Connected to Redis at {}", kLogTag, addr);
  return Ok();
}

Error Client::Close() {
  // Operations in flight may hold their locks up to their deadlines (minutes):
  // shut-down waits for them only so long, then closes the handle under them, which ends them
  // at once.
  const SteadyTime waitUntil = std::chrono::steady_clock::now() + kCloseLockWait;
  // One deadline covers both waits, and the bulk lock comes before the stripes, as the lock order
  // demands. What was obtained is held until the return, so with all of them no operation that
  // needs one runs while the pool closes.
  WriterLock bulk(bulkMu_, waitUntil);
  AllStripes records(stripes_, waitUntil);
  if (!bulk.owns() || !records.all()) {
    LOGF("{} Warning: closing while storage operations are still running", kLogTag);
  }
  HandlePtr h = handle();
  if (!h->pool) return Ok();
  connected_ = false;
  return h->pool->Close();
}

bool Client::IsConnected() const { return connected_; }

bool Client::Health() {
  HandlePtr h = handle();
  // After a failed first Connect there is a pool but connected_ is false, and no PING is sent.
  if (!h->pool || !connected_) return false;
  return h->pool->Call({"PING"}, redis::After(2s)).ok();
}

std::shared_ptr<redis::Pool> Client::GetRedisClient() const { return handle()->pool; }

}  // namespace ondrel::storage
