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
#include "storage/key_index.h"
#include "storage/ordered_keys.h"

namespace ondrel::storage {

using namespace std::chrono_literals;
using namespace internal;
using redis::Deadline;
using redis::Reply;

namespace {

// Records waiting to be read again by the image index that a lookup reads itself; with more,
// it walks.
constexpr size_t kLookupMaxDirty = 512;
// Candidates read in one pipeline by a lookup from the image index.
constexpr size_t kLookupBatch = 256;

}  // namespace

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

std::shared_ptr<const HashIdList> Client::keptIds(const Handle& h, Deadline deadline,
                                                  uint64_t* gen) {
  *gen = 0;
  // The barrier makes the kept list (and whether it stands) answer for every change of the
  // index key acknowledged before this call, as a walk would.
  if (!indexCaughtUp(h, deadline)) return nullptr;
  return h.index->KeptIds(gen);
}

Result<std::vector<std::string>> Client::GetAllHashIDs() {
  auto list = HashIDs();
  if (list.failed()) return list.error();
  return (*list)->ToVector();
}

Result<std::shared_ptr<const HashIdList>> Client::HashIDs() {
  ReaderLock lock(bulkMu_);
  HandlePtr h = handle();
  if (!h->pool) return NotConnected();
  Deadline deadline = redis::After(60s);
  uint64_t gen = 0;
  if (auto kept = keptIds(*h, deadline, &gen)) {
    idListsKept_.fetch_add(1, std::memory_order_relaxed);
    return kept;
  }
  idListsWalked_.fetch_add(1, std::memory_order_relaxed);
  auto ids = getAllHashIDsInternal(*h, deadline);
  if (ids.failed()) return ids.error();
  auto list = std::make_shared<const HashIdList>(*ids);
  ids->clear();
  ids->shrink_to_fit();
  if (gen != 0) h->index->KeepIds(gen, list);
  return list;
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
  if (auto path = lookupIndexed(*h, cid, deadline)) {
    lookupsIndexed_.fetch_add(1, std::memory_order_relaxed);
    return std::move(*path);
  }
  lookupsWalked_.fetch_add(1, std::memory_order_relaxed);
  auto ids = getAllHashIDsInternal(*h, deadline);
  if (ids.failed()) return ids.error();
  // A Redis set has no fixed order: the files are tested in byte order of their hash ids, so
  // that the answer for an identifier that several files carry is the same on every call and
  // the same as the image index gives.
  std::sort(ids->begin(), ids->end());
  // Any failed GET, a missing key included, only means "no match". The candidates are read in
  // pipelined batches; the rare path of a match is read alone, and the files are tested in
  // that order, so the first match in that order still wins.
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

std::optional<std::string> Client::lookupIndexed(const Handle& h, const std::string& cid,
                                                 Deadline deadline) const {
  if (!indexCaughtUp(h, deadline)) return std::nullopt;
  std::vector<std::string> ids;
  std::optional<std::string> kept;
  uint64_t gen = 0;
  if (!h.index->ImageCandidates(cid, kLookupMaxDirty, ids, &kept, &gen)) return std::nullopt;
  if (kept) return kept;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // The candidates' values are read now: the index only narrows the search, so expiry and a
  // hash that matches by chance cost a read, not a wrong answer. Membership of the index key
  // decides as in the walk. Errors only mean "no match", as the walk's GETs.
  const std::string indexKey = buildIndexKey();
  std::vector<std::vector<std::string>> cmds;
  for (size_t first = 0; first < ids.size(); first += kLookupBatch) {
    const size_t n = std::min(kLookupBatch, ids.size() - first);
    cmds.clear();
    for (size_t i = 0; i < n; i++) {
      const std::string& id = ids[first + i];
      const std::string p = buildKeyPrefix(id);
      cmds.push_back({"MGET", p + "poster", p + "backdrop", p + "posterPath", p + "backdropPath"});
      cmds.push_back({"SISMEMBER", indexKey, id});
    }
    auto r = h.pool->Pipeline(cmds, deadline);
    if (r.failed() || r->size() != 2 * n) return std::string();
    for (size_t k = 0; k < n; k++) {
      const Reply& values = (*r)[2 * k];
      const Reply& member = (*r)[2 * k + 1];
      if (!member.IsInteger() || member.integer != 1) continue;
      if (!values.IsArray() || values.elements.size() != 4) continue;
      auto str = [&](size_t j) -> const std::string* {
        const Reply& e = values.elements[j];
        return e.type == Reply::Type::kString ? &e.str : nullptr;
      };
      for (size_t role = 0; role < 2; role++) {  // poster, then backdrop
        const std::string* v = str(role);
        const std::string* path = str(role + 2);
        if (!v || *v != cid || !path || path->empty()) continue;
        // The answer is kept for the next lookups unless a time to live could end it without
        // a notification first (an expired key reads as missing before it is notified).
        const std::string p = buildKeyPrefix(ids[first + k]);
        const char* props[2][2] = {{"poster", "posterPath"}, {"backdrop", "backdropPath"}};
        auto ttl = h.pool->Pipeline(
            {{"PTTL", p + props[role][0]}, {"PTTL", p + props[role][1]}, {"PTTL", indexKey}},
            deadline);
        if (ttl.ok() && std::all_of(ttl->begin(), ttl->end(), [](const Reply& t) {
              return t.IsInteger() && t.integer == -1;
            })) {
          h.index->KeepLookup(cid, gen, *path);
        }
        return *path;
      }
    }
  }
  // No time to live can make a match.
  h.index->KeepLookup(cid, gen, std::string());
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
