#include "storage/key_index.h"

#include <chrono>
#include <utility>

#include "base/log.h"
#include "redis/pool.h"
#include "redis/scan.h"
#include "redis/subscriber.h"
#include "storage/client_internal.h"

namespace ondrel::storage {

using internal::kLogTag;

namespace {

// The values of records read lately that the index keeps.
constexpr size_t kKeptValueBytes = size_t{64} << 20;

// The events that end a key's life; "keymiss" reports a read of a missing key and changes
// nothing; every other event leaves the key in place.
enum class Change { kAdd, kRemove, kNone };
Change changeOf(std::string_view event) {
  for (std::string_view gone : {"del", "expired", "evicted", "rename_from", "move_from"}) {
    if (event == gone) return Change::kRemove;
  }
  if (event == "keymiss") return Change::kNone;
  return Change::kAdd;
}

}  // namespace

KeyIndex::KeyIndex(std::shared_ptr<redis::Pool> pool, std::string base)
    : pool_(std::move(pool)),
      base_(std::move(base)),
      channelPrefix_("__keyspace@0__:"),
      set_(base_, kKeptValueBytes) {}

KeyIndex::~KeyIndex() { Stop(); }

Error KeyIndex::Start() {
  MutexLock lock(mu_);
  if (sub_ || stopped_) return Ok();
  redis::SubscriberOptions o;
  o.addr = pool_->addr();
  o.patterns = {channelPrefix_ + redis::EscapeMatch(base_) + "*"};
  o.onMessages = [this](std::vector<redis::Notification>& batch) { onMessages(batch); };
  o.onSubscribed = [this] { onSubscribed(); };
  o.flushNotices = true;
  o.onLost = [this](const Error& cause) { onLost(cause); };
  o.onBarrierSent = [this] { onBarrierSent(); };
  o.onBarrier = [this] { onBarrier(); };
  sub_ = std::make_unique<redis::Subscriber>(std::move(o));
  keeper_ = std::jthread([this](std::stop_token st) { run(st); });
  sub_->Start();
  return Ok();
}

void KeyIndex::Stop() {
  std::unique_ptr<redis::Subscriber> sub;
  {
    MutexLock lock(mu_);
    if (!stopped_ && stats_.reads > 0) {
      LOGF("{} File key index barriers: {} for {} reads", kLogTag, stats_.barriers, stats_.reads);
    }
    stopped_ = true;
    updateTrustLocked("stopped");
    failAllSyncLocked();
    sub = std::move(sub_);
  }
  if (sub) sub->Stop();
  if (keeper_.joinable()) {
    keeper_.request_stop();
    cv_.notify_all();
    keeper_.join();
  }
}

void KeyIndex::Add(std::string_view key) {
  MutexLock lock(mu_);
  set_.Add(key);
}

void KeyIndex::Range(std::string_view prefix, std::vector<std::string>& out, bool names) const {
  MutexLock lock(mu_);
  set_.Range(prefix, out, names);
}

std::shared_ptr<const Record> KeyIndex::Values(std::string_view prefix) const {
  MutexLock lock(mu_);
  return set_.Values(prefix);
}

size_t KeyIndex::Size() const {
  MutexLock lock(mu_);
  return set_.size();
}

void KeyIndex::applyLocked(std::string_view channel, std::string_view event) {
  if (channel == redis::kFlushChannel) {
    // Keys went without a notification each: the kept values may be gone. The set may only
    // hold keys that are gone, which costs a slot in an MGET. Every record's images went, and
    // the index key.
    set_.DropValues();
    images_.Clear();
    dropIdsLocked();
    imagesChangedLocked();
    return;
  }
  if (channel.compare(0, channelPrefix_.size(), channelPrefix_) != 0) return;
  std::string_view key = channel.substr(channelPrefix_.size());
  Change c = changeOf(event);
  if (c == Change::kNone) return;
  if (building_) {
    pending_.emplace_back(std::string(key), c == Change::kAdd);
  } else {
    noteKeyLocked(key, c == Change::kAdd);
  }
}

void KeyIndex::noteKeyLocked(std::string_view key, bool added) {
  if (added) {
    set_.Add(key);
  } else {
    set_.Remove(key);
  }
  markImagesLocked(key);
}

void KeyIndex::markImagesLocked(std::string_view key) {
  if (key.compare(0, base_.size(), base_) != 0) return;
  std::string_view rest = key.substr(base_.size());
  // Any notification of the index key (SADD, SREM, DEL, expiry) may change the list.
  if (rest == "__index__") {
    dropIdsLocked();
    return imagesChangedLocked();
  }
  // The poster key of record H is exactly base H "/poster", whatever H holds.
  for (std::string_view prop : {std::string_view("/poster"), std::string_view("/backdrop")}) {
    if (rest.size() > prop.size() && rest.ends_with(prop)) {
      // The keeper reads marked records once the build is done; it waits for the first.
      if (images_.dirtyCount() == 0 && built_) cv_.notify_all();
      images_.MarkDirty(rest.substr(0, rest.size() - prop.size()));
      imagesChangedLocked();
    }
  }
  if (rest.ends_with("/posterPath") || rest.ends_with("/backdropPath")) imagesChangedLocked();
}

void KeyIndex::imagesChangedLocked() {
  imageGen_++;
  if (!lookups_.empty()) lookups_.clear();
}

void KeyIndex::dropIdsLocked() {
  idsGen_++;
  keptIds_.reset();
}

bool KeyIndex::ImageCandidates(std::string_view value, size_t maxDirty,
                               std::vector<std::string>& out, std::optional<std::string>* answer,
                               uint64_t* gen) {
  MutexLock lock(mu_);
  if (!trusted_.load() || !flushNotices_) return false;
  if (auto it = lookups_.find(value); it != lookups_.end() && it->second.gen == imageGen_) {
    *answer = it->second.answer;
    return true;
  }
  if (images_.dirtyCount() > maxDirty) return false;
  images_.Candidates(value, out);
  *gen = imageGen_;
  return true;
}

void KeyIndex::KeepLookup(std::string_view value, uint64_t gen, std::string answer) {
  MutexLock lock(mu_);
  if (gen != imageGen_ || !trusted_.load() || !flushNotices_) return;
  if (lookups_.size() >= kKeptLookups) lookups_.clear();
  lookups_.insert_or_assign(std::string(value), KeptLookup{std::move(answer), gen});
}

std::shared_ptr<const HashIdList> KeyIndex::KeptIds(uint64_t* gen) const {
  MutexLock lock(mu_);
  if (!trusted_.load() || !flushNotices_) {
    *gen = 0;
    return nullptr;
  }
  *gen = idsGen_;
  return keptIds_;
}

void KeyIndex::KeepIds(uint64_t gen, std::shared_ptr<const HashIdList> ids) {
  if (!ids || ids->bytes() > kKeptIdBytes) return;
  MutexLock lock(mu_);
  if (gen == 0 || gen != idsGen_ || !trusted_.load() || !flushNotices_) return;
  keptIds_ = std::move(ids);
}

KeyIndex::IndexStats KeyIndex::Statistics() const {
  MutexLock lock(mu_);
  IndexStats s;
  s.keys = set_.size();
  s.imageRecords = images_.size();
  s.imageDirty = images_.dirtyCount();
  if (keptIds_) {
    s.keptIds = keptIds_->size();
    s.keptIdBytes = keptIds_->bytes();
  }
  return s;
}

void KeyIndex::onMessages(std::vector<redis::Notification>& batch) {
  {
    MutexLock lock(mu_);
    for (const auto& n : batch) applyLocked(n.channel, n.payload);
  }
  if (consumer_.onMessages) consumer_.onMessages(batch);
}

}  // namespace ondrel::storage
