#include "storage/client.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "redis/pool.h"
#include "storage/client_internal.h"
#include "storage/key_index.h"

namespace ondrel::storage {

using namespace std::chrono_literals;
using namespace internal;
using redis::Deadline;
using redis::Reply;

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
  ReaderLock lock(stripe(hashId));
  HandlePtr h = handle();
  if (!h->pool) return NotConnected();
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
      if (!ttls) return h->pool->Call(std::move(mget), deadline);
      std::vector<redis::Command> cmds;
      cmds.reserve(names.size() + 1);
      cmds.push_back(std::move(mget));
      for (const auto& n : names) {
        cmds.emplace_back(2, keyPrefix.size() + n.size() + 24);
        cmds.back().Arg("PTTL").Arg(keyPrefix, n);
      }
      auto replies = h->pool->PipelineEncoded(std::move(cmds), deadline);
      if (replies.failed()) return replies.error();
      // -1: no time to live; -2: no such key (its creation will be notified).
      keepable = std::all_of(replies->begin() + 1, replies->end(), [](const Reply& t) {
        return t.IsInteger() && (t.integer == -1 || t.integer == -2);
      });
      Reply& values = replies->front();
      if (values.IsError()) return Error::Internal(values.str);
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
    if (offer) h->index->KeepAt(*version, keyPrefix, rec);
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
      ForPages(names, page);
    }
  };
  if (reads.indexSynced && h->index && h->index->Trusted()) {
    // An earlier read of the operation waited for a barrier: the index holds every write
    // acknowledged before the operation began (a rebuild since then started later still).
    std::vector<std::string> names;
    const KeySet::Version version = h->index->Names(keyPrefix, names, &stored, &keep);
    if (stored) return orNone(std::move(stored));
    read(names);
    return answer(&version);
  }
  if (h->index && h->index->Trusted()) {
    // The MGET of the keys the index holds now travels while the barrier does (unless the
    // index keeps their values); its answer stands when the index holds the same keys (and
    // values) once the barrier is answered.
    KeyIndex::Read barrier;
    std::vector<std::string> names;
    const Deadline syncBy = std::min(deadline, std::chrono::steady_clock::now() + kIndexSyncWait);
    if (h->index->Begin(barrier, keyPrefix, names, &stored, &keep)) {
      if (!stored) read(names);
      const auto outcome = h->index->Finish(barrier, syncBy, keyPrefix, names);
      if (outcome == KeyIndex::Outcome::kSame) {
        reads.indexSynced = true;
        if (stored) return orNone(std::move(stored));
        return answer(&barrier.version());
      }
      if (outcome == KeyIndex::Outcome::kChanged) {
        reads.indexSynced = true;
        reset();
        ForPages(names, page);
        return answer();
      }
      reset();
    }
  }
  Error scanErr = scanPattern(*h, filePattern(hashId), deadline, [&](std::vector<std::string>& keys) {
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

std::vector<std::optional<std::string>> Client::mgetEach(
    const Handle& h, size_t n, const std::function<std::string(size_t)>& key, Deadline deadline) {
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
    auto r = h.pool->Pipeline(cmds, deadline);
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
  HandlePtr h = handle();
  if (!h->pool) return NotConnected();
  return mgetEach(*h, 
      hashIds.size(), [&](size_t i) { return buildKeyPrefix(hashIds[i]) + property; },
      redis::After(60s));
}

Result<std::string> Client::GetProperty(const std::string& hashId, const std::string& property) {
  ReaderLock lock(stripe(hashId));
  HandlePtr h = handle();
  if (!h->pool) return NotConnected();
  redis::Command get(2);
  get.Arg("GET").Arg(buildKeyPrefix(hashId), property);
  auto r = h->pool->Call(std::move(get), redis::After(5s));
  if (r.failed()) return r.error();
  return std::move(r->str);
}

}  // namespace ondrel::storage
