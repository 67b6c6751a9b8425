/*
 * Stores each property of a hash id as its own Redis string key, buildKeyPrefix(hashId) plus the
 * property name, and keeps the known hash ids in a set at buildIndexKey(). The methods lock the
 * stripe of the hash id, then take one handle and use it to the end; writeMap relies on its caller
 * for both. Writes set the keys first and the index last, and DeleteMetadata likewise drops the id
 * only after the keys, so a failure midway returns an error with the earlier steps already
 * applied.
 */
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/text.h"
#include "redis/pool.h"
#include "storage/client.h"
#include "storage/client_internal.h"

namespace ondrel::storage {

using namespace std::chrono_literals;
using namespace internal;
using redis::Deadline;
using redis::Reply;

// Sends one SET per entry in a single pipeline: prefix P with {a:1, b:2} gives SET Pa 1 and SET Pb
// 2. The caller must have checked h.pool.
Error Client::writeMap(const Handle& h, const std::string& hashId, const StringMap& values,
                       Deadline deadline) {
  const std::string keyPrefix = buildKeyPrefix(hashId);
  std::vector<Argv> cmds;
  cmds.reserve(values.size());
  for (const auto& [k, v] : values) {
    cmds.push_back({"SET", keyPrefix + k, v});
    noteWrite(h, cmds.back()[1]);
  }
  if (Error e = PipelineError(h.pool->Pipeline(cmds, deadline)); e.failed()) {
    return Error::Wrap("pipeline exec failed", e);
  }
  return Ok();
}

// Properties missing from `values` keep their stored value, since nothing is deleted here. An
// empty map succeeds without adding the id to the index.
Error Client::SetMetadataFlat(const std::string& hashId, const StringMap& values) {
  ReaderLock lock(stripe(hashId));
  HandlePtr h = handle();
  if (!h->pool) return NotConnected();
  if (values.empty()) return Ok();
  Deadline deadline = redis::After(30s);
  if (Error e = writeMap(*h, hashId, values, deadline); e.failed()) return e;
  auto r = h->pool->Call({"SADD", buildIndexKey(), hashId}, deadline);
  if (r.failed()) return Error::Wrap("sadd index failed", r.error());
  return Ok();
}

// Returns the number of entries sent, not of keys changed: three entries give 3 even if Redis
// already held the same values.
Result<int64_t> Client::MergeMetadataFlat(const std::string& hashId, const StringMap& values) {
  ReaderLock lock(stripe(hashId));
  HandlePtr h = handle();
  if (!h->pool) return NotConnected();
  if (values.empty()) return 0;
  Deadline deadline = redis::After(30s);
  if (Error e = writeMap(*h, hashId, values, deadline); e.failed()) return e;
  const auto n = static_cast<int64_t>(values.size());
  auto r = h->pool->Call({"SADD", buildIndexKey(), hashId}, deadline);
  if (r.failed()) return Error::Wrap("sadd index failed", r.error());
  return n;
}

Error Client::SetProperty(const std::string& hashId, const std::string& property,
                          const std::string& value) {
  ReaderLock lock(stripe(hashId));
  HandlePtr h = handle();
  if (!h->pool) return NotConnected();
  Deadline deadline = redis::After(5s);
  const std::string key = buildKeyPrefix(hashId) + property;
  noteWrite(*h, key);
  auto r = h->pool->Call({"SET", key, value}, deadline);
  if (r.failed()) return Error::Wrap("set failed", r.error());
  r = h->pool->Call({"SADD", buildIndexKey(), hashId}, deadline);
  if (r.failed()) return Error::Wrap("sadd index failed", r.error());
  return Ok();
}

// A missing property is also Ok, as the count DEL replies with is not looked at.
Error Client::DeleteProperty(const std::string& hashId, const std::string& property) {
  ReaderLock lock(stripe(hashId));
  HandlePtr h = handle();
  if (!h->pool) return NotConnected();
  auto r = h->pool->Call({"DEL", buildKeyPrefix(hashId) + property}, redis::After(5s));
  if (r.failed()) return r.error();
  return Ok();
}

// The set is one string joined with '|': "a|b" plus "c" becomes "a|b|c", and plus "b" returns
// false with nothing written. The exclusive lock keeps the GET and SET together; under a shared
// one two calls could both read "a", and the later SET would drop the other's member.
Result<bool> Client::AddToSet(const std::string& hashId, const std::string& property,
                              const std::string& value) {
  WriterLock lock(stripe(hashId));
  HandlePtr h = handle();
  if (!h->pool) return NotConnected();
  Deadline deadline = redis::After(5s);
  const std::string key = buildKeyPrefix(hashId) + property;
  auto cur = h->pool->Call({"GET", key}, deadline);
  if (cur.failed()) return cur.error();
  std::vector<std::string> members;
  if (!cur->str.empty()) members = text::Split(cur->str, "|");
  if (std::find(members.begin(), members.end(), value) != members.end()) return false;
  members.push_back(value);
  std::string joined;
  for (size_t i = 0; i < members.size(); i++) {
    if (i > 0) joined.push_back('|');
    joined += members[i];
  }
  noteWrite(*h, key);
  auto r = h->pool->Call({"SET", key, joined}, deadline);
  if (r.failed()) return r.error();
  r = h->pool->Call({"SADD", buildIndexKey(), hashId}, deadline);
  if (r.failed()) return Error::Wrap("sadd index failed", r.error());
  return true;
}

Result<int64_t> Client::DeleteMetadata(const std::string& hashId) {
  ReaderLock lock(stripe(hashId));
  HandlePtr h = handle();
  if (!h->pool) return NotConnected();
  Deadline deadline = redis::After(30s);
  int64_t count = 0;
  Error delErr;
  Argv del;
  // The callback can only return a bool, so a failed DEL leaves its error in delErr and returns
  // false.
  Error scanErr = scanFileKeys(*h, hashId, deadline, [&](std::vector<std::string>& keys) {
    auto r = h->pool->Call(KeysCommand(del, "DEL", keys), deadline);
    if (r.failed()) {
      delErr = Error::Wrap("del failed", r.error());
      return false;
    }
    // DEL replies with the number of keys it really removed, so a key the scan yields twice is
    // counted once.
    count += r->integer;
    return true;
  });
  if (scanErr.failed()) return Error::Wrap("scan failed", scanErr);
  if (delErr.failed()) return delErr;
  auto r = h->pool->Call({"SREM", buildIndexKey(), hashId}, deadline);
  if (r.failed()) return Error::Wrap("srem index failed", r.error());
  return count;
}

}  // namespace ondrel::storage
