#include "storage/client.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <mutex>
#include <shared_mutex>

#include "base/log.h"
#include "base/text.h"
#include "redis/pool.h"
#include "storage/key_index.h"

namespace ondrel::storage {

using namespace std::chrono_literals;
using redis::Deadline;
using redis::Reply;
using Argv = std::vector<std::string>;

namespace {

constexpr char kNotConnected[] = "not connected";
constexpr int kPoolSize = 10;
constexpr char kScanCount[] = "1000";
constexpr size_t kFindMaxKeys = 20000;
constexpr size_t kMGetBatch = 500;
// MGETs sent in one pipeline by the batched reads: a round trip carries 4000 keys.
constexpr size_t kMGetsPerRound = 8;
constexpr char kIndexScanCount[] = "5000";
constexpr auto kCloseLockWait = std::chrono::seconds(5);
constexpr auto kIndexSyncWait = std::chrono::seconds(2);
// The keys of one MGET or DEL of a file's keys: a SCAN page. The file key index keeps the values
// of records of at most one page.
constexpr size_t kKeysPerCommand = 1000;

// Calls `page` with `keys` in pages of the size of a SCAN page (one MGET or DEL each) until
// `page` returns false; not at all for no keys. `keys` is left as it was (a record read
// compares it with the index afterwards), unless `page` changes it.
template <class Page>
void forPages(std::vector<std::string>& keys, Page&& page) {
  if (keys.size() <= kKeysPerCommand) {
    if (!keys.empty()) (void)page(keys);
    return;
  }
  std::vector<std::string> chunk;
  for (size_t at = 0; at < keys.size(); at += kKeysPerCommand) {
    const auto from = keys.begin() + static_cast<std::ptrdiff_t>(at);
    chunk.assign(from, from + static_cast<std::ptrdiff_t>(
                                  std::min(kKeysPerCommand, keys.size() - at)));
    if (!page(chunk)) break;
  }
}

// Fills `argv` with `cmd` followed by keys[first, last), reusing its storage.
const Argv& keysCommand(Argv& argv, const char* cmd, const std::vector<std::string>& keys,
                        size_t first = 0, size_t last = SIZE_MAX) {
  last = std::min(last, keys.size());
  argv.clear();
  argv.reserve(last - first + 1);
  argv.emplace_back(cmd);
  argv.insert(argv.end(), keys.begin() + static_cast<std::ptrdiff_t>(first),
              keys.begin() + static_cast<std::ptrdiff_t>(last));
  return argv;
}

Error unexpected(const char* what) { return Error(std::string("unexpected reply to ") + what); }

// A SCAN reply: [cursor, [key, ...]]. The keys are moved out of the reply.
Error parseScan(Reply& r, std::string& cursor, std::vector<std::string>& keys) {
  if (!r.IsArray() || r.elements.size() != 2 || !r.elements[1].IsArray()) {
    return unexpected("SCAN");
  }
  cursor = std::move(r.elements[0].str);
  keys.clear();
  keys.reserve(r.elements[1].elements.size());
  for (auto& k : r.elements[1].elements) keys.push_back(std::move(k.str));
  return Ok();
}

// Sorts v[from, end) byte-wise and drops its repeats. A page of a tree listing holds thousands
// of short keys that share a long beginning, where comparison sorting spends most of its time
// in string comparisons: this sorts by the eight bytes after the common beginning with a radix
// sort and compares whole strings only among equal eight-byte keys.
void sortUniqueTail(std::vector<std::string>& v, size_t from) {
  const size_t n = v.size() - from;
  if (n < 2) return;
  const std::string& first = v[from];
  size_t skip = first.size();
  for (size_t i = from + 1; i < v.size() && skip > 0; i++) {
    const std::string& s = v[i];
    size_t k = 0;
    for (size_t m = std::min(skip, s.size()); k < m && s[k] == first[k];) k++;
    skip = k;
  }
  struct Entry {
    uint64_t key;  // bytes skip..skip+7, big-endian, zero past the end
    uint32_t index;
  };
  std::vector<Entry> es(n), tmp(n);
  uint64_t any = 0, all = ~uint64_t{0};
  for (size_t i = 0; i < n; i++) {
    const std::string& s = v[from + i];
    uint64_t k = 0;
    for (size_t b = 0; b < 8; b++) {
      k <<= 8;
      if (skip + b < s.size()) k |= static_cast<unsigned char>(s[skip + b]);
    }
    es[i] = {k, static_cast<uint32_t>(from + i)};
    any |= k;
    all &= k;
  }
  for (int shift = 0; shift < 64; shift += 8) {
    if ((((any ^ all) >> shift) & 0xFF) == 0) continue;  // the same byte in every key
    size_t start[257] = {};
    for (const Entry& e : es) start[((e.key >> shift) & 0xFF) + 1]++;
    for (int b = 0; b < 256; b++) start[b + 1] += start[b];
    for (const Entry& e : es) tmp[start[(e.key >> shift) & 0xFF]++] = e;
    es.swap(tmp);
  }
  std::vector<std::string> sorted;
  sorted.reserve(n);
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && es[j].key == es[i].key) j++;
    if (j - i > 1) {
      std::sort(es.begin() + static_cast<std::ptrdiff_t>(i),
                es.begin() + static_cast<std::ptrdiff_t>(j),
                [&](const Entry& a, const Entry& b) { return v[a.index] < v[b.index]; });
    }
    for (size_t k = i; k < j; k++) {
      if (k > i && v[es[k].index] == sorted.back()) continue;
      sorted.push_back(std::move(v[es[k].index]));
    }
    i = j;
  }
  v.resize(from);
  std::move(sorted.begin(), sorted.end(), std::back_inserter(v));
}

// Sorts the entries from `from` on and merges them into the sorted, duplicate-free head.
void mergeUnique(std::vector<std::string>& v, size_t from) {
  sortUniqueTail(v, from);
  if (from == 0 || from == v.size()) return;
  auto mid = v.begin() + static_cast<std::ptrdiff_t>(from);
  std::inplace_merge(v.begin(), mid, v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// A pipeline fails as a whole with its transport error, else with its first error reply.
Error pipelineError(const Result<std::vector<Reply>>& r) {
  if (r.failed()) return r.error();
  for (const auto& rep : *r) {
    if (rep.IsError()) return Error(rep.str);
  }
  return Ok();
}

// Drops every repeat of an earlier text, keeping the first of each where it stands. Open
// addressing over indexes: a few bytes per entry beside the texts themselves.
void dropRepeats(std::vector<std::string>& v) {
  if (v.size() < 2) return;
  size_t cap = 1;
  while (cap < v.size() * 2) cap <<= 1;
  std::vector<uint32_t> slots(cap, 0);  // 1 + index of a kept text, 0 when free
  const std::hash<std::string_view> hash;
  size_t kept = 0;
  for (size_t i = 0; i < v.size(); i++) {
    size_t s = hash(v[i]) & (cap - 1);
    bool seen = false;
    for (; slots[s] != 0; s = (s + 1) & (cap - 1)) {
      if (v[slots[s] - 1] == v[i]) {
        seen = true;
        break;
      }
    }
    if (seen) continue;
    if (kept != i) v[kept] = std::move(v[i]);
    slots[s] = static_cast<uint32_t>(kept + 1);
    kept++;
  }
  v.resize(kept);
}

std::string stripPrefix(std::string key, const std::string& prefix) {
  if (!prefix.empty() && key.compare(0, prefix.size(), prefix) == 0) key.erase(0, prefix.size());
  return key;
}

bool isGlobSpecial(char c) { return c == '*' || c == '?' || c == '[' || c == ']' || c == '\\'; }

// The per-file pattern escapes byte by byte: a hash id is opaque and may hold any bytes, and
// a pattern that rewrote its invalid UTF-8 would no longer match the file's own keys.
std::string escapeGlobBytes(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 4);
  for (char c : s) {
    if (isGlobSpecial(c)) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string escapeGlob(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 4);
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 1;
    int32_t c = text::DecodeRune(s, i, len);
    if (c < 0) {
      text::AppendRune(out, 0xFFFD);
    } else {
      if (c < 0x80 && isGlobSpecial(static_cast<char>(c))) out.push_back('\\');
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

Client::Client(std::string prefix) : prefix_(std::move(prefix)) {}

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

std::string Client::buildIndexKey() const { return buildKey("file:__index__"); }

std::string Client::filePattern(std::string_view hashId) const {
  return buildKey("file:" + escapeGlobBytes(hashId) + "/") + "*";
}

Error Client::scanFileKeys(const std::string& hashId, Deadline deadline,
                           const std::function<bool(std::vector<std::string>&)>& page,
                           bool* fromIndex) const {
  // The wait for the index to catch up with the notifications is short: past it, SCAN.
  if (keyIndex_ && keyIndex_->Trusted() &&
      keyIndex_->Sync(std::min(deadline, std::chrono::steady_clock::now() + kIndexSyncWait))) {
    if (fromIndex) *fromIndex = true;
    std::vector<std::string> keys;
    keyIndex_->Range(buildKeyPrefix(hashId), keys);
    forPages(keys, page);
    return Ok();
  }
  if (fromIndex) *fromIndex = false;
  return scanPattern(filePattern(hashId), deadline, page);
}

void Client::noteWrite(std::string_view key) const {
  if (keyIndex_) keyIndex_->Add(key);
}

Error Client::StartKeyIndex() {
  std::unique_lock lock(mu_);
  if (!client_) return Error(kNotConnected);
  if (keyIndex_) return Ok();
  auto index = std::make_shared<KeyIndex>(client_, buildKey("file:"));
  index->SetConsumer({consumer_.onMessages, consumer_.onSubscribed, consumer_.onLost});
  {
    std::lock_guard handle(handleMu_);
    keyIndex_ = index;
  }
  index->Start();
  return Ok();
}

void Client::SetKeyspaceConsumer(KeyspaceConsumer consumer) {
  std::unique_lock lock(mu_);
  consumer_ = std::move(consumer);
}

void Client::StopKeyIndex() {
  std::shared_ptr<KeyIndex> index;
  {
    std::lock_guard handle(handleMu_);
    index = keyIndex_;
  }
  if (index) index->Stop();
}

std::optional<std::vector<std::string>> Client::IndexedFileKeys(const std::string& hashId) const {
  std::shared_lock lock(mu_);
  if (!keyIndex_ || !keyIndex_->Trusted()) return std::nullopt;
  std::vector<std::string> keys;
  keyIndex_->Range(buildKeyPrefix(hashId), keys);
  return keys;
}

bool Client::IndexKeepsValues(const std::string& hashId) const {
  std::shared_lock lock(mu_);
  return keyIndex_ && keyIndex_->Trusted() && keyIndex_->Values(buildKeyPrefix(hashId));
}

Error Client::scanPattern(const std::string& pattern, Deadline deadline,
                          const std::function<bool(std::vector<std::string>&)>& page) const {
  std::string cursor = "0";
  std::vector<std::string> keys;
  do {
    auto r = client_->Call({"SCAN", cursor, "MATCH", pattern, "COUNT", kScanCount}, deadline);
    if (r.failed()) return r.error();
    if (Error e = parseScan(*r, cursor, keys); e.failed()) return e;
    if (!keys.empty() && !page(keys)) return Ok();
  } while (cursor != "0");
  return Ok();
}

// ---- Connection -------------------------------------------------------------------------

int Client::LoopConnections() { return redis::DefaultLoopConnections(kPoolSize); }

Error Client::Connect(const std::string& url) {
  std::unique_lock lock(mu_);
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
  // An earlier handle stays usable by whoever still holds it (the metadata publisher) and is
  // closed when the last holder lets go.
  {
    std::lock_guard handle(handleMu_);
    client_ = std::make_shared<redis::Pool>(std::move(opts));
  }
  auto r = client_->Call({"PING"}, redis::After(5s));
  if (r.failed()) return Error::Wrap("failed to connect to Redis", r.error());
  connected_ = true;
  LOGF("[Storage] Connected to Redis at {}", addr);
  return Ok();
}

Error Client::Close() {
  // Operations in flight may hold the lock up to their deadlines (minutes): shut-down waits for
  // them only so long, then closes the handle under them, which ends them at once.
  std::unique_lock lock(mu_, std::defer_lock);
  if (!lock.try_lock_until(std::chrono::steady_clock::now() + kCloseLockWait)) {
    LOGF("[Storage] Warning: closing while storage operations are still running");
  }
  std::shared_ptr<redis::Pool> pool;
  {
    std::lock_guard handle(handleMu_);
    pool = client_;
  }
  if (!pool) return Ok();
  connected_ = false;
  return pool->Close();
}

bool Client::IsConnected() const {
  std::shared_lock lock(mu_);
  return connected_;
}

bool Client::Health() {
  std::shared_lock lock(mu_);
  if (!client_ || !connected_) return false;
  return client_->Call({"PING"}, redis::After(2s)).ok();
}

std::shared_ptr<redis::Pool> Client::GetRedisClient() const {
  std::shared_lock lock(mu_);
  return client_;
}

// ---- Streams ----------------------------------------------------------------------------

Result<std::string> Client::XAdd(const std::string& stream, int64_t maxLen,
                                 const StringMap& values) {
  std::shared_lock lock(mu_);
  if (!client_) return Error(kNotConnected);
  Argv argv{"XADD", stream};
  if (maxLen > 0) {
    argv.insert(argv.end(), {"MAXLEN", "~", std::to_string(maxLen)});
  }
  argv.push_back("*");
  for (const auto& [k, v] : values) {
    argv.push_back(k);
    argv.push_back(v);
  }
  auto r = client_->Call(argv, redis::After(5s));
  if (r.failed()) return Error::Wrap("xadd failed", r.error());
  return r->str;
}

Error Client::ClearStream(const std::string& stream) {
  std::shared_lock lock(mu_);
  if (!client_) return Error(kNotConnected);
  auto r = client_->Call({"DEL", stream}, redis::After(5s));
  if (r.failed()) return Error::Wrap("del stream failed", r.error());
  return Ok();
}

Result<std::vector<StreamEntry>> Client::XRevRange(const std::string& stream, std::string start,
                                                   std::string end, int64_t count) {
  std::shared_lock lock(mu_);
  if (!client_) return Error(kNotConnected);
  if (start.empty()) start = "+";
  if (end.empty()) end = "-";
  Argv argv{"XREVRANGE", stream, start, end};
  if (count > 0) {
    argv.push_back("COUNT");
    argv.push_back(std::to_string(count));
  }
  auto r = client_->Call(argv, redis::After(5s));
  if (r.failed()) return Error::Wrap("xrevrange failed", r.error());
  std::vector<StreamEntry> out;
  if (!r->IsArray()) return out;
  out.reserve(r->elements.size());
  for (const auto& e : r->elements) {
    if (!e.IsArray() || e.elements.size() != 2) continue;
    StreamEntry se;
    se.ID = e.elements[0].str;
    const auto& fv = e.elements[1].elements;
    for (size_t i = 0; i + 1 < fv.size(); i += 2) se.Values[fv[i].str] = fv[i + 1].str;
    out.push_back(std::move(se));
  }
  return out;
}

// ---- Per-file records -------------------------------------------------------------------

Result<std::optional<StringMap>> Client::GetMetadataFlat(const std::string& hashId) {
  RecordReads one;
  return GetMetadataFlat(hashId, one);
}

Result<std::optional<StringMap>> Client::GetMetadataFlat(const std::string& hashId,
                                                         RecordReads& reads) {
  auto rec = GetRecord(hashId, reads);
  if (rec.failed()) return rec.error();
  if (!*rec) return std::optional<StringMap>();
  StringMap out;
  for (const auto& [name, value] : **rec) out.emplace_hint(out.end(), name, value);
  return std::optional<StringMap>(std::move(out));
}

Result<std::shared_ptr<const Record>> Client::GetRecord(const std::string& hashId) {
  RecordReads one;
  return GetRecord(hashId, one);
}

Result<std::shared_ptr<const Record>> Client::GetRecord(const std::string& hashId,
                                                        RecordReads& reads) {
  std::shared_lock lock(mu_);
  if (!client_) return Error(kNotConnected);
  Deadline deadline = redis::After(30s);
  const std::string keyPrefix = buildKeyPrefix(hashId);
  Record out;
  Error mgetErr;
  // Whether the values read may be kept by the index: they were read with the time to live of
  // each key (`ttls`), and no key had one.
  bool keepable = false;
  // One MGET of the keys of `names` (what follows the prefix in each).
  auto page = [&](std::vector<std::string>& names, bool ttls = false) {
    size_t bytes = 16;
    for (const auto& n : names) bytes += keyPrefix.size() + n.size() + 8;
    redis::Command mget(names.size() + 1, bytes);
    mget.Arg("MGET");
    for (const auto& n : names) mget.Arg(keyPrefix, n);
    auto r = [&]() -> Result<Reply> {
      if (!ttls) return client_->Call(std::move(mget), deadline);
      std::vector<redis::Command> cmds;
      cmds.reserve(names.size() + 1);
      cmds.push_back(std::move(mget));
      for (const auto& n : names) {
        cmds.emplace_back(2, keyPrefix.size() + n.size() + 24);
        cmds.back().Arg("PTTL").Arg(keyPrefix, n);
      }
      auto replies = client_->PipelineEncoded(std::move(cmds), deadline);
      if (replies.failed()) return replies.error();
      // -1: no time to live; -2: no such key (its creation will be notified).
      keepable = std::all_of(replies->begin() + 1, replies->end(), [](const Reply& t) {
        return t.IsInteger() && (t.integer == -1 || t.integer == -2);
      });
      Reply& values = replies->front();
      if (values.IsError()) return Error(values.str);
      return std::move(values);
    }();
    if (r.failed()) {
      mgetErr = Error::Wrap("mget failed", r.error());
      return false;
    }
    size_t text = 0;
    for (size_t i = 0; i < names.size() && i < r->elements.size(); i++) {
      text += names[i].size() + r->elements[i].str.size();
    }
    out.Reserve(names.size(), text);
    for (size_t i = 0; i < names.size() && i < r->elements.size(); i++) {
      const Reply& v = r->elements[i];
      if (v.type == Reply::Type::kString) out.Add(names[i], v.str);
    }
    return true;
  };
  using Answer = Result<std::shared_ptr<const Record>>;
  // A record without properties is no record (the index may keep such an empty one).
  auto orNone = [](std::shared_ptr<const Record> rec) -> Answer {
    if (rec && rec->empty()) rec.reset();
    return rec;
  };
  // The record read; offered to the index, as read after it gave `version`, when that may keep
  // it (no record at all is kept too).
  auto answer = [&](const KeySet::Version* version = nullptr) -> Answer {
    if (mgetErr.failed()) return mgetErr;
    const bool offer = version != nullptr && keepable;
    std::shared_ptr<const Record> rec;
    if (!out.empty() || offer) rec = std::make_shared<Record>(std::move(out));
    if (offer) keyIndex_->KeepAt(*version, keyPrefix, rec);
    return orNone(std::move(rec));
  };
  auto reset = [&] {
    out.Clear();
    keepable = false;
    mgetErr = Ok();
  };
  // The names from the index come in byte order, each once: so does the record. Values the
  // index keeps stand for an MGET of those names.
  std::shared_ptr<const Record> stored;
  bool keep = false;  // read the values with the times to live, to offer them to the index
  auto read = [&](std::vector<std::string>& names) {
    if (keep && names.size() <= kKeysPerCommand) {
      (void)page(names, true);
    } else {
      forPages(names, page);
    }
  };
  if (reads.indexSynced && keyIndex_ && keyIndex_->Trusted()) {
    // An earlier read of the operation waited for a barrier: the index holds every write
    // acknowledged before the operation began (a rebuild since then started later still).
    std::vector<std::string> names;
    const KeySet::Version version = keyIndex_->Names(keyPrefix, names, &stored, &keep);
    if (stored) return orNone(std::move(stored));
    read(names);
    return answer(&version);
  }
  if (keyIndex_ && keyIndex_->Trusted()) {
    // The MGET of the keys the index holds now travels while the barrier does (unless the
    // index keeps their values); its answer stands when the index holds the same keys (and
    // values) once the barrier is answered.
    KeyIndex::Read barrier;
    std::vector<std::string> names;
    const Deadline syncBy = std::min(deadline, std::chrono::steady_clock::now() + kIndexSyncWait);
    if (keyIndex_->Begin(barrier, keyPrefix, names, &stored, &keep)) {
      if (!stored) read(names);
      const auto outcome = keyIndex_->Finish(barrier, syncBy, keyPrefix, names);
      if (outcome == KeyIndex::Outcome::kSame) {
        reads.indexSynced = true;
        if (stored) return orNone(std::move(stored));
        return answer(&barrier.version());
      }
      if (outcome == KeyIndex::Outcome::kChanged) {
        reads.indexSynced = true;
        reset();
        forPages(names, page);
        return answer();
      }
      reset();
    }
  }
  Error scanErr = scanPattern(filePattern(hashId), deadline, [&](std::vector<std::string>& keys) {
    for (auto& k : keys) k.erase(0, std::min(keyPrefix.size(), k.size()));
    return page(keys);
  });
  if (scanErr.failed()) return Error::Wrap("scan failed", scanErr);
  // SCAN gives the keys in no order and may give one twice: the value read last stands.
  std::vector<size_t> order(out.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return out[a].first < out[b].first; });
  Record sorted;
  for (size_t i = 0; i < order.size(); i++) {
    if (i + 1 < order.size() && out[order[i + 1]].first == out[order[i]].first) continue;
    sorted.Add(out[order[i]].first, out[order[i]].second);
  }
  out = std::move(sorted);
  return answer();
}

Error Client::writeMap(const std::string& hashId, const StringMap& values, Deadline deadline) {
  const std::string keyPrefix = buildKeyPrefix(hashId);
  std::vector<Argv> cmds;
  cmds.reserve(values.size());
  for (const auto& [k, v] : values) {
    cmds.push_back({"SET", keyPrefix + k, v});
    noteWrite(cmds.back()[1]);
  }
  if (Error e = pipelineError(client_->Pipeline(cmds, deadline)); e.failed()) {
    return Error::Wrap("pipeline exec failed", e);
  }
  return Ok();
}

Error Client::SetMetadataFlat(const std::string& hashId, const StringMap& values) {
  std::shared_lock lock(mu_);
  if (!client_) return Error(kNotConnected);
  if (values.empty()) return Ok();
  Deadline deadline = redis::After(30s);
  if (Error e = writeMap(hashId, values, deadline); e.failed()) return e;
  auto r = client_->Call({"SADD", buildIndexKey(), hashId}, deadline);
  if (r.failed()) return Error::Wrap("sadd index failed", r.error());
  return Ok();
}

std::pair<int64_t, Error> Client::MergeMetadataFlat(const std::string& hashId,
                                                    const StringMap& values) {
  std::shared_lock lock(mu_);
  if (!client_) return {0, Error(kNotConnected)};
  if (values.empty()) return {0, Ok()};
  Deadline deadline = redis::After(30s);
  if (Error e = writeMap(hashId, values, deadline); e.failed()) return {0, e};
  const auto n = static_cast<int64_t>(values.size());
  auto r = client_->Call({"SADD", buildIndexKey(), hashId}, deadline);
  if (r.failed()) return {n, Error::Wrap("sadd index failed", r.error())};
  return {n, Ok()};
}

Result<std::vector<std::string>> Client::getAllHashIDsInternal(Deadline deadline) {
  // SMEMBERS would build one reply object per member and then a copy of each text: pages of
  // SSCAN keep the transient memory to one page, and the texts are moved out of the replies.
  const std::string key = buildIndexKey();
  auto card = client_->Call({"SCARD", key}, deadline);
  if (card.failed()) return Error::Wrap("smembers failed", card.error());
  std::vector<std::string> ids;
  const auto expected = static_cast<size_t>(std::max<int64_t>(card->integer, 0));
  ids.reserve(expected + expected / 64 + 16);
  std::string cursor = "0";
  std::vector<std::string> page;
  do {
    auto r = client_->Call({"SSCAN", key, cursor, "COUNT", kIndexScanCount}, deadline);
    if (r.failed()) return Error::Wrap("smembers failed", r.error());
    if (Error e = parseScan(*r, cursor, page); e.failed()) return Error::Wrap("smembers failed", e);
    ids.insert(ids.end(), std::make_move_iterator(page.begin()),
               std::make_move_iterator(page.end()));
  } while (cursor != "0");
  // SSCAN may return a member more than once (the set was resized meanwhile); SMEMBERS never.
  dropRepeats(ids);
  return ids;
}

Result<std::vector<std::string>> Client::GetAllHashIDs() {
  std::shared_lock lock(mu_);
  if (!client_) return Error(kNotConnected);
  return getAllHashIDsInternal(redis::After(60s));
}

Result<int64_t> Client::CountHashIDs() {
  std::shared_lock lock(mu_);
  if (!client_) return Error(kNotConnected);
  auto r = client_->Call({"SCARD", buildIndexKey()}, redis::After(5s));
  if (r.failed()) return Error::Wrap("scard failed", r.error());
  return r->integer;
}

std::vector<std::optional<std::string>> Client::mgetEach(
    size_t n, const std::function<std::string(size_t)>& key, Deadline deadline) {
  std::vector<std::optional<std::string>> out(n);
  std::vector<Argv> cmds;
  for (size_t start = 0; start < n; start += kMGetBatch * kMGetsPerRound) {
    const size_t end = std::min(n, start + kMGetBatch * kMGetsPerRound);
    cmds.clear();
    for (size_t b = start; b < end; b += kMGetBatch) {
      Argv& mget = cmds.emplace_back();
      const size_t last = std::min(end, b + kMGetBatch);
      mget.reserve(last - b + 1);
      mget.emplace_back("MGET");
      for (size_t i = b; i < last; i++) mget.push_back(key(i));
    }
    auto r = client_->Pipeline(cmds, deadline);
    if (r.failed()) continue;  // each of these keys fails as its own GET would
    for (size_t c = 0; c < r->size(); c++) {
      Reply& rep = (*r)[c];
      const size_t base = start + c * kMGetBatch;
      if (!rep.IsArray()) continue;
      for (size_t j = 0; j < rep.elements.size() && base + j < end; j++) {
        if (rep.elements[j].type == Reply::Type::kString) {
          out[base + j] = std::move(rep.elements[j].str);
        }
      }
    }
  }
  return out;
}

Result<std::vector<std::optional<std::string>>> Client::GetPropertyOfEach(
    const std::vector<std::string>& hashIds, const std::string& property) {
  std::shared_lock lock(mu_);
  if (!client_) return Error(kNotConnected);
  return mgetEach(
      hashIds.size(), [&](size_t i) { return buildKeyPrefix(hashIds[i]) + property; },
      redis::After(60s));
}

Result<std::string> Client::GetProperty(const std::string& hashId, const std::string& property) {
  std::shared_lock lock(mu_);
  if (!client_) return Error(kNotConnected);
  redis::Command get(2);
  get.Arg("GET").Arg(buildKeyPrefix(hashId), property);
  auto r = client_->Call(std::move(get), redis::After(5s));
  if (r.failed()) return r.error();
  return std::move(r->str);
}

Error Client::SetProperty(const std::string& hashId, const std::string& property,
                          const std::string& value) {
  std::shared_lock lock(mu_);
  if (!client_) return Error(kNotConnected);
  Deadline deadline = redis::After(5s);
  const std::string key = buildKeyPrefix(hashId) + property;
  noteWrite(key);
  auto r = client_->Call({"SET", key, value}, deadline);
  if (r.failed()) return Error::Wrap("set failed", r.error());
  r = client_->Call({"SADD", buildIndexKey(), hashId}, deadline);
  if (r.failed()) return Error::Wrap("sadd index failed", r.error());
  return Ok();
}

Error Client::DeleteProperty(const std::string& hashId, const std::string& property) {
  std::shared_lock lock(mu_);
  if (!client_) return Error(kNotConnected);
  auto r = client_->Call({"DEL", buildKeyPrefix(hashId) + property}, redis::After(5s));
  if (r.failed()) return r.error();
  return Ok();
}

std::pair<bool, Error> Client::AddToSet(const std::string& hashId, const std::string& property,
                                        const std::string& value) {
  std::unique_lock lock(mu_);
  if (!client_) return {false, Error(kNotConnected)};
  Deadline deadline = redis::After(5s);
  const std::string key = buildKeyPrefix(hashId) + property;
  auto cur = client_->Call({"GET", key}, deadline);
  if (cur.failed()) return {false, cur.error()};
  std::vector<std::string> members;
  if (!cur->str.empty()) members = text::Split(cur->str, "|");
  if (std::find(members.begin(), members.end(), value) != members.end()) return {false, Ok()};
  members.push_back(value);
  std::string joined;
  for (size_t i = 0; i < members.size(); i++) {
    if (i > 0) joined.push_back('|');
    joined += members[i];
  }
  noteWrite(key);
  auto r = client_->Call({"SET", key, joined}, deadline);
  if (r.failed()) return {false, r.error()};
  r = client_->Call({"SADD", buildIndexKey(), hashId}, deadline);
  if (r.failed()) return {true, Error::Wrap("sadd index failed", r.error())};
  return {true, Ok()};
}

std::pair<int64_t, Error> Client::DeleteMetadata(const std::string& hashId) {
  std::shared_lock lock(mu_);
  if (!client_) return {0, Error(kNotConnected)};
  Deadline deadline = redis::After(30s);
  int64_t count = 0;
  Error delErr;
  Argv del;
  Error scanErr = scanFileKeys(hashId, deadline, [&](std::vector<std::string>& keys) {
    auto r = client_->Call(keysCommand(del, "DEL", keys), deadline);
    if (r.failed()) {
      delErr = Error::Wrap("del failed", r.error());
      return false;
    }
    count += r->integer;
    return true;
  });
  if (scanErr.failed()) return {count, Error::Wrap("scan failed", scanErr)};
  if (delErr.failed()) return {count, delErr};
  auto r = client_->Call({"SREM", buildIndexKey(), hashId}, deadline);
  if (r.failed()) return {count, Error::Wrap("srem index failed", r.error())};
  return {count, Ok()};
}

Result<std::string> Client::LookupPathByCID(const std::string& cid) {
  std::shared_lock lock(mu_);
  if (!client_) return Error(kNotConnected);
  if (cid.empty()) return std::string();
  Deadline deadline = redis::After(60s);
  auto ids = getAllHashIDsInternal(deadline);
  if (ids.failed()) return ids.error();
  // Any failed GET, a missing key included, only means "no match". The candidates are read in
  // pipelined batches; the rare path of a match is read alone, and the files are tested in
  // index order, so the first match in that order still wins.
  auto get = [&](const std::string& hashId, const char* property) -> std::optional<std::string> {
    auto r = client_->Call({"GET", buildKeyPrefix(hashId) + property}, deadline);
    if (r.failed() || r->type != Reply::Type::kString) return std::nullopt;
    return std::move(r->str);
  };
  constexpr size_t kChunk = kMGetBatch * kMGetsPerRound / 2;  // files per round trip
  for (size_t first = 0; first < ids->size(); first += kChunk) {
    const size_t n = std::min(kChunk, ids->size() - first);
    // poster and backdrop of each file, side by side
    auto values = mgetEach(
        2 * n,
        [&](size_t i) {
          return buildKeyPrefix((*ids)[first + i / 2]) + (i % 2 == 0 ? "poster" : "backdrop");
        },
        deadline);
    for (size_t k = 0; k < n; k++) {
      const std::string& id = (*ids)[first + k];
      if (const auto& p = values[2 * k]; p && *p == cid) {
        if (auto path = get(id, "posterPath"); path && !path->empty()) return *path;
      }
      if (const auto& b = values[2 * k + 1]; b && *b == cid) {
        if (auto path = get(id, "backdropPath"); path && !path->empty()) return *path;
      }
    }
  }
  return std::string();
}

Result<int64_t> Client::ClearAllMetadata() {
  std::unique_lock lock(mu_);
  if (!client_) return Error(kNotConnected);
  Deadline deadline = redis::After(120s);
  auto ids = getAllHashIDsInternal(deadline);
  if (ids.failed()) return ids.error();
  Argv del;
  for (const auto& id : *ids) {
    Error scanErr = scanFileKeys(id, deadline, [&](std::vector<std::string>& keys) {
      auto r = client_->Call(keysCommand(del, "DEL", keys), deadline);
      if (r.failed()) {
        LOGF("[Storage] Warning: failed to delete keys for {}: {}", id, r.error().message());
      }
      return true;
    });
    if (scanErr.failed()) {
      LOGF("[Storage] Warning: failed to scan {}: {}", buildKeyPrefix(id), scanErr.message());
    }
  }
  auto r = client_->Call({"DEL", buildIndexKey()}, deadline);
  if (r.failed()) LOGF("[Storage] Warning: failed to delete index: {}", r.error().message());
  const auto n = static_cast<int64_t>(ids->size());
  LOGF("[Storage] Cleared {} file metadata entries", n);
  return n;
}

// ---- Raw key browsing -------------------------------------------------------------------

Result<std::string> Client::GetMemoryInfo() {
  std::shared_lock lock(mu_);
  if (!client_) return Error(kNotConnected);
  auto r = client_->Call({"INFO", "memory"}, redis::After(5s));
  if (r.failed()) return Error::Wrap("info memory failed", r.error());
  constexpr std::string_view kField = "used_memory_human:";
  std::string_view rest = r->str;
  while (!rest.empty()) {
    size_t eol = rest.find("\r\n");
    std::string_view line = rest.substr(0, eol);
    if (line.substr(0, kField.size()) == kField) return std::string(line.substr(kField.size()));
    if (eol == std::string_view::npos) break;
    rest.remove_prefix(eol + 2);
  }
  return std::string("N/A");
}

Result<ScanKeysResult> Client::ScanKeys(const std::string& prefix, const std::string& delimiter,
                                        const std::string& cursor, int64_t max) {
  std::shared_lock lock(mu_);
  if (!client_) return Error(kNotConnected);
  Deadline deadline = redis::After(30s);
  uint64_t cur = text::ParseUint(cursor).value_or(0);
  if (max <= 0) max = 500;
  const std::string pattern = escapeGlob(prefix_ + prefix) + "*";
  const std::string count =
      std::to_string(std::min<int64_t>(std::min<int64_t>(max, 1250) * 4, 5000));
  // Keys come in hash order with many repeats of each branch: they are gathered in vectors,
  // made sorted and unique once per page, and moved rather than copied where they can be.
  ScanKeysResult out;
  std::string& next = out.cursor;
  next = std::to_string(cur);
  std::vector<std::string> keys;
  for (;;) {
    auto r = client_->Call({"SCAN", next, "MATCH", pattern, "COUNT", count}, deadline);
    if (r.failed()) return Error::Wrap("scan failed", r.error());
    if (Error e = parseScan(*r, next, keys); e.failed()) return Error::Wrap("scan failed", e);
    const size_t leavesFrom = out.leaves.size(), branchesFrom = out.branches.size();
    for (auto& raw : keys) {
      std::string key = stripPrefix(std::move(raw), prefix_);
      std::string_view remainder =
          std::string_view(key).substr(std::min(prefix.size(), key.size()));
      size_t at = delimiter.empty() ? std::string_view::npos : remainder.find(delimiter);
      if (at == std::string_view::npos) {
        out.leaves.push_back(std::move(key));
      } else if (key.size() >= prefix.size() && key.compare(0, prefix.size(), prefix) == 0) {
        // The branch is the key's own beginning.
        key.resize(prefix.size() + at + delimiter.size());
        out.branches.push_back(std::move(key));
      } else {
        out.branches.push_back(prefix + std::string(remainder.substr(0, at + delimiter.size())));
      }
    }
    mergeUnique(out.leaves, leavesFrom);
    mergeUnique(out.branches, branchesFrom);
    if (next == "0" || static_cast<int64_t>(out.leaves.size() + out.branches.size()) >= max) break;
  }
  return out;
}

Result<SearchKeysResult> Client::SearchKeys(const std::string& contains, int64_t max) {
  std::shared_lock lock(mu_);
  if (!client_) return Error(kNotConnected);
  SearchKeysResult out;
  if (contains.empty()) return out;
  if (max <= 0) max = 500;
  Deadline deadline = redis::After(30s);
  const std::string pattern = escapeGlob(prefix_) + "*" + escapeGlob(contains) + "*";
  Error scanErr = scanPattern(pattern, deadline, [&](std::vector<std::string>& keys) {
    for (auto& k : keys) {
      if (static_cast<int64_t>(out.keys.size()) >= max) {
        out.truncated = true;
        return false;
      }
      out.keys.push_back(stripPrefix(std::move(k), prefix_));
    }
    return true;
  });
  if (scanErr.failed()) return Error::Wrap("scan failed", scanErr);
  std::sort(out.keys.begin(), out.keys.end());
  return out;
}

Result<FindByValueResult> Client::FindByValue(const std::string& contains,
                                              const std::vector<std::string>& fields, int64_t max) {
  std::shared_lock lock(mu_);
  if (!client_) return Error(kNotConnected);
  FindByValueResult out;
  if (contains.empty() || fields.empty()) return out;
  Deadline deadline = redis::After(60s);
  const std::string needle = text::ToLower(contains);
  if (max < 1) max = 200;
  const auto limit = static_cast<size_t>(max);
  std::vector<std::string> keys;
  Argv mget;
  for (const auto& rawField : fields) {
    const std::string field(text::TrimSpace(rawField));
    if (field.empty()) continue;
    if (out.matches.size() >= limit) {
      out.truncated = true;
      break;
    }
    const std::string pattern =
        (prefix_.empty() ? std::string() : escapeGlob(prefix_)) + "*/" + escapeGlob(field);
    keys.clear();
    Error scanErr = scanPattern(pattern, deadline, [&](std::vector<std::string>& page) {
      keys.insert(keys.end(), std::make_move_iterator(page.begin()),
                  std::make_move_iterator(page.end()));
      return keys.size() <= kFindMaxKeys;
    });
    if (scanErr.failed()) return Error::Wrap("scan failed", scanErr);

    bool full = false;
    for (size_t start = 0; start < keys.size() && !full; start += kMGetBatch) {
      size_t end = std::min(keys.size(), start + kMGetBatch);
      auto r = client_->Call(keysCommand(mget, "MGET", keys, start, end), deadline);
      if (r.failed()) return Error::Wrap("mget failed", r.error());
      for (size_t i = start; i < end; i++) {
        size_t j = i - start;
        if (j >= r->elements.size() || r->elements[j].type != Reply::Type::kString) continue;
        std::string& value = r->elements[j].str;
        if (text::ToLower(value).find(needle) == std::string::npos) continue;
        FindMatch m;
        m.Key = stripPrefix(std::move(keys[i]), prefix_);
        m.Value = std::move(value);
        bool endsWith = m.Key.size() >= field.size() &&
                        m.Key.compare(m.Key.size() - field.size(), field.size(), field) == 0;
        m.EntryPath = endsWith ? m.Key.substr(0, m.Key.size() - field.size()) : m.Key;
        m.Field = field;
        out.matches.push_back(std::move(m));
        if (out.matches.size() >= limit) {
          out.truncated = true;
          full = true;
          break;
        }
      }
    }
  }
  std::sort(out.matches.begin(), out.matches.end(),
            [](const FindMatch& a, const FindMatch& b) { return a.Key < b.Key; });
  return out;
}

Result<KeyInfo> Client::GetKeyInfo(const std::string& key) {
  std::shared_lock lock(mu_);
  if (!client_) return Error(kNotConnected);
  Deadline deadline = redis::After(5s);
  const std::string k = buildKey(key);
  auto t = client_->Call({"TYPE", k}, deadline);
  if (t.failed()) return Error::Wrap("type failed", t.error());
  KeyInfo info;
  if (t->str == "none") return info;
  if (t->str != "string") {
    info.type = t->str;
    info.exists = true;
    return info;
  }
  auto v = client_->Call({"GET", k}, deadline);
  if (v.failed()) return Error::Wrap("get failed", v.error());
  if (v->type != Reply::Type::kString) return info;
  info.type = "string";
  info.value = std::move(v->str);
  info.exists = true;
  return info;
}

Error Client::SetRawValue(const std::string& key, const std::string& value) {
  std::unique_lock lock(mu_);
  if (!client_) return Error(kNotConnected);
  Deadline deadline = redis::After(5s);
  const std::string k = buildKey(key);
  auto t = client_->Call({"TYPE", k}, deadline);
  if (t.failed()) return Error::Wrap("type failed", t.error());
  if (t->str != "none" && t->str != "string") {
    return Error("key has incompatible type " + text::Quote(t->str) + " (only string is editable)");
  }
  noteWrite(k);
  auto r = client_->Call({"SET", k, value}, deadline);
  if (r.failed()) return r.error();
  return Ok();
}

Result<bool> Client::DeleteRawKey(const std::string& key) {
  std::unique_lock lock(mu_);
  if (!client_) return Error(kNotConnected);
  auto r = client_->Call({"DEL", buildKey(key)}, redis::After(5s));
  if (r.failed()) return r.error();
  return r->integer > 0;
}

Error Client::IndexAdd(const std::string& hashId) {
  std::unique_lock lock(mu_);
  if (!client_) return Error(kNotConnected);
  auto r = client_->Call({"SADD", buildIndexKey(), hashId}, redis::After(5s));
  if (r.failed()) return r.error();
  return Ok();
}

Result<bool> Client::IndexRemoveIfEmpty(const std::string& hashId) {
  std::unique_lock lock(mu_);
  if (!client_) return Error(kNotConnected);
  Deadline deadline = redis::After(5s);
  bool found = false, fromIndex = false;
  Error existsErr;
  Argv exists;
  Error scanErr = scanFileKeys(
      hashId, deadline,
      [&](std::vector<std::string>& keys) {
        if (!fromIndex) {
          found = true;
          return false;
        }
        // An entry of the index may have outlived its key: Redis decides.
        auto r = client_->Call(keysCommand(exists, "EXISTS", keys), deadline);
        if (r.failed()) {
          existsErr = r.error();
          return false;
        }
        found = r->integer > 0;
        return !found;
      },
      &fromIndex);
  if (scanErr.failed()) return Error::Wrap("scan failed", scanErr);
  if (existsErr.failed()) return Error::Wrap("scan failed", existsErr);
  if (found) return false;
  auto r = client_->Call({"SREM", buildIndexKey(), hashId}, deadline);
  if (r.failed()) return Error::Wrap("srem failed", r.error());
  return r->integer > 0;
}

}  // namespace ondrel::storage
