#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "redis/pool.h"
#include "redis/scan.h"
#include "storage/client.h"
#include "storage/client_internal.h"
#include "storage/ordered_keys.h"

namespace ondrel::storage {

using namespace std::chrono_literals;
using namespace internal;
using redis::Deadline;
using redis::Reply;

Result<std::vector<std::string>> Client::getAllHashIDsInternal(const Handle& h, Deadline deadline) {
  // SMEMBERS would build one reply object per member and then a copy of each text: pages of
  // SSCAN keep the transient memory to one page, and the texts are moved out of the replies.
  const std::string key = buildIndexKey();
  auto card = h.pool->Call({"SCARD", key}, deadline);
  if (card.failed()) return Error::Wrap("smembers failed", card.error());
  std::vector<std::string> ids;
  const auto expected = static_cast<size_t>(std::max<int64_t>(card->integer, 0));
  ids.reserve(expected + expected / 64 + 16);
  std::string cursor = "0";
  std::vector<std::string> page;
  do {
    auto r = h.pool->Call({"SSCAN", key, cursor, "COUNT", kIndexScanCount}, deadline);
    if (r.failed()) return Error::Wrap("smembers failed", r.error());
    if (!redis::ParseScanReply(*r, cursor, page)) {
      return Error::Wrap("smembers failed", Unexpected("SCAN"));
    }
    ids.insert(ids.end(), std::make_move_iterator(page.begin()),
               std::make_move_iterator(page.end()));
  } while (cursor != "0");
  // SSCAN may return a member more than once (the set was resized meanwhile); SMEMBERS never.
  DropRepeats(ids);
  return ids;
}

Result<std::vector<std::string>> Client::GetAllHashIDs() {
  ReaderLock lock(bulkMu_);
  HandlePtr h = handle();
  if (!h->pool) return NotConnected();
  return getAllHashIDsInternal(*h, redis::After(60s));
}

Result<int64_t> Client::CountHashIDs() {
  ReaderLock lock(bulkMu_);
  HandlePtr h = handle();
  if (!h->pool) return NotConnected();
  auto r = h->pool->Call({"SCARD", buildIndexKey()}, redis::After(5s));
  if (r.failed()) return Error::Wrap("scard failed", r.error());
  return r->integer;
}

Result<std::string> Client::LookupPathByCID(const std::string& cid) {
  ReaderLock lock(bulkMu_);
  HandlePtr h = handle();
  if (!h->pool) return NotConnected();
  if (cid.empty()) return std::string();
  Deadline deadline = redis::After(60s);
  auto ids = getAllHashIDsInternal(*h, deadline);
  if (ids.failed()) return ids.error();
  // Any failed GET, a missing key included, only means "no match". The candidates are read in
  // pipelined batches; the rare path of a match is read alone, and the files are tested in
  // index order, so the first match in that order still wins.
  auto get = [&](const std::string& hashId, const char* property) -> std::optional<std::string> {
    auto r = h->pool->Call({"GET", buildKeyPrefix(hashId) + property}, deadline);
    if (r.failed() || r->type != Reply::Type::kString) return std::nullopt;
    return std::move(r->str);
  };
  constexpr size_t kChunk = kMGetBatch * kMGetsPerRound / 2;  // files per round trip
  for (size_t first = 0; first < ids->size(); first += kChunk) {
    const size_t n = std::min(kChunk, ids->size() - first);
    // poster and backdrop of each file, side by side
    auto values = mgetEach(
        *h, 2 * n,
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
  WriterLock bulk(bulkMu_);
  AllStripes records(stripes_, kNoDeadline);
  HandlePtr h = handle();
  if (!h->pool) return NotConnected();
  Deadline deadline = redis::After(120s);
  auto ids = getAllHashIDsInternal(*h, deadline);
  if (ids.failed()) return ids.error();
  Argv del;
  for (const auto& id : *ids) {
    Error scanErr = scanFileKeys(*h, id, deadline, [&](std::vector<std::string>& keys) {
      auto r = h->pool->Call(KeysCommand(del, "DEL", keys), deadline);
      if (r.failed()) {
        LOGF("{} Warning: failed to delete keys for {}: {}", kLogTag, id, r.error().message());
      }
      return true;
    });
    if (scanErr.failed()) {
      LOGF("{} Warning: failed to scan {}: {}", kLogTag, buildKeyPrefix(id), scanErr.message());
    }
  }
  auto r = h->pool->Call({"DEL", buildIndexKey()}, deadline);
  if (r.failed()) LOGF("{} Warning: failed to delete index: {}", kLogTag, r.error().message());
  const auto n = static_cast<int64_t>(ids->size());
  LOGF("{} Cleared {} file metadata entries", kLogTag, n);
  return n;
}

Error Client::IndexAdd(const std::string& hashId) {
  WriterLock lock(stripe(hashId));
  HandlePtr h = handle();
  if (!h->pool) return NotConnected();
  auto r = h->pool->Call({"SADD", buildIndexKey(), hashId}, redis::After(5s));
  if (r.failed()) return r.error();
  return Ok();
}

Result<bool> Client::IndexRemoveIfEmpty(const std::string& hashId) {
  WriterLock lock(stripe(hashId));
  HandlePtr h = handle();
  if (!h->pool) return NotConnected();
  Deadline deadline = redis::After(5s);
  bool found = false, fromIndex = false;
  Error existsErr;
  Argv exists;
  Error scanErr = scanFileKeys(
      *h, hashId, deadline,
      [&](std::vector<std::string>& keys) {
        if (!fromIndex) {
          found = true;
          return false;
        }
        // An entry of the index may have outlived its key: Redis decides.
        auto r = h->pool->Call(KeysCommand(exists, "EXISTS", keys), deadline);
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
  auto r = h->pool->Call({"SREM", buildIndexKey(), hashId}, deadline);
  if (r.failed()) return Error::Wrap("srem failed", r.error());
  return r->integer > 0;
}

}  // namespace ondrel::storage
