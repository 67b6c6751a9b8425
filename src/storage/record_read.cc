#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "redis/pool.h"
#include "storage/client.h"
#include "storage/client_internal.h"
#include "storage/key_index.h"

namespace ondrel::storage {

using namespace std::chrono_literals;
using namespace internal;
using redis::Deadline;
using redis::Reply;

namespace {

// A record without properties is no record (the index may keep such an empty one).
std::shared_ptr<const Record> orNone(std::shared_ptr<const Record> rec) {
  if (rec && rec->empty()) rec.reset();
  return rec;
}

// Reads one file's keys by name into a record: MGETs of SCAN pages of them, or one MGET with the
// time to live of each key when the file key index may keep the values. Keeps the error of the
// read that failed.
class RecordFetch final : public KeyIndex::Fetch {
 public:
  RecordFetch(redis::Pool& pool, const std::string& keyPrefix, Deadline deadline)
      : pool_(pool), keyPrefix_(keyPrefix), deadline_(deadline) {}

  std::shared_ptr<const Record> Read(std::vector<std::string>& names, bool keep,
                                     bool* keepable) override {
    Reset();
    if (keep && names.size() <= kKeysPerCommand) {
      (void)Page(names, true);
    } else {
      ForPages(names, [this](std::vector<std::string>& page) { return Page(page); });
    }
    *keepable = keepable_;
    if (err_.failed() || (out_.empty() && !keepable_)) return nullptr;
    return std::make_shared<Record>(std::move(out_));
  }

  // One MGET of the keys of `names` (what follows the prefix in each), with their times to live
  // when `ttls`; adds what it found to the record. False when it failed.
  bool Page(std::vector<std::string>& names, bool ttls = false) {
    size_t bytes = 16;
    for (const auto& n : names) bytes += keyPrefix_.size() + n.size() + 8;
    redis::Command mget(names.size() + 1, bytes);
    mget.Arg("MGET");
    for (const auto& n : names) mget.Arg(keyPrefix_, n);
    auto r = [&]() -> Result<Reply> {
      if (!ttls) return pool_.Call(std::move(mget), deadline_);
      std::vector<redis::Command> cmds;
      cmds.reserve(names.size() + 1);
      cmds.push_back(std::move(mget));
      for (const auto& n : names) {
        cmds.emplace_back(2, keyPrefix_.size() + n.size() + 24);
        cmds.back().Arg("PTTL").Arg(keyPrefix_, n);
      }
      auto replies = pool_.PipelineEncoded(std::move(cmds), deadline_);
      if (replies.failed()) return replies.error();
      // -1: no time to live; -2: no such key (its creation will be notified).
      keepable_ = std::all_of(replies->begin() + 1, replies->end(), [](const Reply& t) {
        return t.IsInteger() && (t.integer == -1 || t.integer == -2);
      });
      Reply& values = replies->front();
      if (values.IsError()) return Error::Internal(values.str);
      return std::move(values);
    }();
    if (r.failed()) {
      err_ = Error::Wrap("mget failed", r.error());
      return false;
    }
    size_t text = 0;
    for (size_t i = 0; i < names.size() && i < r->elements.size(); i++) {
      text += names[i].size() + r->elements[i].str.size();
    }
    out_.Reserve(names.size(), text);
    for (size_t i = 0; i < names.size() && i < r->elements.size(); i++) {
      const Reply& v = r->elements[i];
      if (v.type == Reply::Type::kString) out_.Add(names[i], v.str);
    }
    return true;
  }

  void Reset() {
    out_.Clear();
    keepable_ = false;
    err_ = Ok();
  }
  const Record& record() const { return out_; }
  const Error& error() const { return err_; }

 private:
  redis::Pool& pool_;
  const std::string& keyPrefix_;
  const Deadline deadline_;
  Record out_;
  // Whether the values read may be kept by the index: they were read with the time to live of
  // each key, and no key had one.
  bool keepable_ = false;
  Error err_;
};

}  // namespace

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
  RecordFetch fetch(*h->pool, keyPrefix, deadline);
  if (h->index) {
    std::shared_ptr<const Record> rec;
    if (h->index->ReadRecord(keyPrefix, deadline, kIndexSyncWait, reads.indexSynced, fetch, &rec)) {
      if (fetch.error().failed()) return fetch.error();
      return orNone(std::move(rec));
    }
    fetch.Reset();
  }
  Error scanErr =
      scanPattern(*h, filePattern(hashId), deadline, [&](std::vector<std::string>& keys) {
        for (auto& k : keys) k.erase(0, std::min(keyPrefix.size(), k.size()));
        return fetch.Page(keys);
      });
  if (scanErr.failed()) return Error::Wrap("scan failed", scanErr);
  if (fetch.error().failed()) return fetch.error();
  // SCAN gives the keys in no order and may give one twice: the value read last stands.
  const Record& out = fetch.record();
  std::vector<size_t> order(out.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return out[a].first < out[b].first; });
  Record sorted;
  for (size_t i = 0; i < order.size(); i++) {
    if (i + 1 < order.size() && out[order[i + 1]].first == out[order[i]].first) continue;
    sorted.Add(out[order[i]].first, out[order[i]].second);
  }
  if (sorted.empty()) return std::shared_ptr<const Record>();
  return std::shared_ptr<const Record>(std::make_shared<Record>(std::move(sorted)));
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
  ReaderLock lock(bulkMu_);
  HandlePtr h = handle();
  if (!h->pool) return NotConnected();
  return mgetEach(
      *h, hashIds.size(), [&](size_t i) { return buildKeyPrefix(hashIds[i]) + property; },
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
