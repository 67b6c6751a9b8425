#include "storage/key_index.h"

#include <algorithm>
#include <unistd.h>

#include <chrono>
#include <utility>

#include "base/log.h"
#include "redis/pool.h"
#include "redis/subscriber.h"

namespace ondrel::storage {

using namespace std::chrono_literals;

namespace {

constexpr char kBuildScanCount[] = "10000";
constexpr auto kConfigEvery = 1s;
// The values of records read lately that the index keeps.
constexpr size_t kKeptValueBytes = size_t{64} << 20;

// The pattern characters of a Redis MATCH pattern, escaped byte by byte.
std::string escapePattern(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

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

// Whether a notify-keyspace-events value has the keyspace channel and the classes the index
// needs: string, generic, expired, evicted ("A" stands for all classes).
bool configServes(std::string_view flags) {
  auto has = [&](char c) { return flags.find(c) != std::string_view::npos; };
  if (!has('K')) return false;
  return has('A') || (has('$') && has('g') && has('x') && has('e'));
}

// What a kept record costs: its heap, and the record in its shared control block.
size_t valuesBytes(const Record& v) { return v.HeapBytes() + sizeof(Record) + 16; }

}  // namespace

// ---- KeySet -----------------------------------------------------------------------------

bool KeySet::split(std::string_view key, std::string_view& group, std::string_view& rest) const {
  if (key.size() < base_.size() || key.compare(0, base_.size(), base_) != 0) return false;
  std::string_view tail = key.substr(base_.size());
  size_t slash = tail.find('/');
  if (slash == std::string_view::npos) return false;
  group = tail.substr(0, slash);
  rest = tail.substr(slash + 1);
  return true;
}

uint32_t KeySet::intern(std::string_view rest) {
  if (auto it = restIds_.find(rest); it != restIds_.end()) {
    rests_[it->second].refs++;
    return it->second;
  }
  uint32_t id;
  if (!freeRests_.empty()) {
    id = freeRests_.back();
    freeRests_.pop_back();
  } else {
    id = static_cast<uint32_t>(rests_.size());
    rests_.emplace_back();
  }
  rests_[id].text.assign(rest);
  rests_[id].refs = 1;
  restIds_.emplace(rests_[id].text, id);
  return id;
}

void KeySet::release(uint32_t id) {
  if (--rests_[id].refs > 0) return;
  restIds_.erase(rests_[id].text);
  rests_[id].text = std::string();
  freeRests_.push_back(id);
}

void KeySet::touch(Group& g) {
  dropValues(g);
  g.stamp = changes_.fetch_add(1, std::memory_order_release) + 1;
}

void KeySet::dropValues(Group& g) {
  if (!g.values) return;
  valueBytes_ -= valuesBytes(*g.values);
  g.values.reset();
}

void KeySet::Add(std::string_view key) {
  std::string_view group, rest;
  if (!split(key, group, rest)) return;
  auto it = groups_.find(group);
  if (it == groups_.end()) it = groups_.emplace(std::string(group), Group()).first;
  auto& ids = it->second.ids;
  auto at = std::lower_bound(ids.begin(), ids.end(), rest,
                             [&](uint32_t id, std::string_view r) { return rests_[id].text < r; });
  if (at == ids.end() || rests_[*at].text != rest) {
    ids.insert(at, intern(rest));
    size_++;
  }
  // A key written again has a new value: the group changed even when the set did not.
  touch(it->second);
}

void KeySet::Remove(std::string_view key) {
  std::string_view group, rest;
  if (!split(key, group, rest)) return;
  auto it = groups_.find(group);
  if (it == groups_.end()) return;
  auto& ids = it->second.ids;
  auto at = std::lower_bound(ids.begin(), ids.end(), rest,
                             [&](uint32_t id, std::string_view r) { return rests_[id].text < r; });
  if (at == ids.end() || rests_[*at].text != rest) return;
  release(*at);
  ids.erase(at);
  size_--;
  touch(it->second);
  if (ids.empty()) groups_.erase(it);
}

void KeySet::Clear() {
  groups_.clear();
  restIds_.clear();
  rests_.clear();
  freeRests_.clear();
  valueOrder_.clear();
  valueBytes_ = 0;
  drops_++;
  size_ = 0;
  changes_.fetch_add(1, std::memory_order_release);
}

KeySet::Groups::iterator KeySet::wholeGroup(std::string_view prefix) {
  std::string_view group, restPrefix;
  if (!split(prefix, group, restPrefix) || !restPrefix.empty()) return groups_.end();
  return groups_.find(group);
}

KeySet::Groups::const_iterator KeySet::wholeGroup(std::string_view prefix) const {
  return const_cast<KeySet*>(this)->wholeGroup(prefix);
}

std::shared_ptr<const Record> KeySet::Values(std::string_view prefix) const {
  auto it = wholeGroup(prefix);
  return it != groups_.end() ? it->second.values : nullptr;
}

void KeySet::KeepValues(std::string_view prefix, Version version,
                        std::shared_ptr<const Record> values) {
  auto found = wholeGroup(prefix);
  if (found == groups_.end() || found->second.stamp != version.group ||
      version.drops != drops_ || found->second.values) {
    return;
  }
  const std::string& group = found->first;
  const size_t entry = sizeof(valueOrder_[0]) + group.size();
  const size_t need = valuesBytes(*values) + entry;
  if (need > valueCap_) return;
  while (valueBytes_ + need > valueCap_ && !valueOrder_.empty()) {
    auto& [oldGroup, oldValues] = valueOrder_.front();
    auto it = groups_.find(oldGroup);
    if (it != groups_.end() && it->second.values.get() == oldValues) dropValues(it->second);
    valueBytes_ -= sizeof(valueOrder_[0]) + oldGroup.size();
    valueOrder_.pop_front();
  }
  // Dropping the values of others erases no group: `found` stands.
  found->second.values = std::move(values);
  valueOrder_.emplace_back(group, found->second.values.get());
  valueBytes_ += need;
}

void KeySet::DropValues() {
  for (auto& [name, g] : groups_) g.values.reset();
  valueOrder_.clear();
  valueBytes_ = 0;
  drops_++;
  changes_.fetch_add(1, std::memory_order_release);
}

void KeySet::Range(std::string_view prefix, std::vector<std::string>& out, bool names) const {
  std::string_view group, restPrefix;
  if (!split(prefix, group, restPrefix)) return;
  auto it = groups_.find(group);
  if (it == groups_.end()) return;
  rangeOf(it->second, group, restPrefix, out, names);
}

void KeySet::rangeOf(const Group& g, std::string_view group, std::string_view restPrefix,
                     std::vector<std::string>& out, bool names) const {
  const auto& ids = g.ids;
  auto at = std::lower_bound(ids.begin(), ids.end(), restPrefix,
                             [&](uint32_t id, std::string_view r) { return rests_[id].text < r; });
  if (restPrefix.empty()) out.reserve(out.size() + ids.size());  // every key of the group
  for (; at != ids.end(); ++at) {
    const std::string& rest = rests_[*at].text;
    if (rest.compare(0, restPrefix.size(), restPrefix) != 0) break;
    if (names) {
      out.emplace_back(rest, restPrefix.size());
      continue;
    }
    std::string key;
    key.reserve(base_.size() + group.size() + 1 + rest.size());
    key.append(base_).append(group).push_back('/');
    key.append(rest);
    out.push_back(std::move(key));
  }
}

std::shared_ptr<const Record> KeySet::Read(std::string_view prefix,
                                           std::vector<std::string>& names, Version* version,
                                           bool* worth) {
  *version = Version{0, drops_};
  *worth = false;
  std::string_view group, restPrefix;
  if (!split(prefix, group, restPrefix)) return nullptr;
  auto it = groups_.find(group);
  if (it == groups_.end()) return nullptr;
  Group& g = it->second;
  version->group = g.stamp;
  if (restPrefix.empty()) {
    if (g.values) return g.values;
    *worth = g.readStamp == g.stamp;
    g.readStamp = g.stamp;
  }
  rangeOf(g, group, restPrefix, names, true);
  return nullptr;
}

// ---- KeyIndex ---------------------------------------------------------------------------

KeyIndex::KeyIndex(std::shared_ptr<redis::Pool> pool, std::string base)
    : pool_(std::move(pool)),
      base_(std::move(base)),
      channelPrefix_("__keyspace@0__:"),
      set_(base_, kKeptValueBytes) {}

KeyIndex::~KeyIndex() { Stop(); }

void KeyIndex::Start() {
  std::lock_guard lock(mu_);
  if (sub_ || stopped_) return;
  redis::SubscriberOptions o;
  o.addr = pool_->addr();
  o.patterns = {channelPrefix_ + escapePattern(base_) + "*"};
  o.onMessages = [this](std::vector<redis::Notification>& batch) { onMessages(batch); };
  o.onSubscribed = [this] { onSubscribed(); };
  o.flushNotices = true;
  o.onLost = [this](const Error& cause) { onLost(cause); };
  o.onBarrierSent = [this] { onBarrierSent(); };
  o.onBarrier = [this] { onBarrier(); };
  sub_ = std::make_unique<redis::Subscriber>(std::move(o));
  keeper_ = std::jthread([this](std::stop_token st) { run(st); });
  sub_->Start();
}

void KeyIndex::Stop() {
  std::unique_ptr<redis::Subscriber> sub;
  {
    std::lock_guard lock(mu_);
    if (!stopped_ && stats_.reads > 0) {
      LOGF("[Storage] File key index barriers: {} for {} reads", stats_.barriers, stats_.reads);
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
  std::lock_guard lock(mu_);
  set_.Add(key);
}

void KeyIndex::Range(std::string_view prefix, std::vector<std::string>& out, bool names) const {
  std::lock_guard lock(mu_);
  set_.Range(prefix, out, names);
}

std::shared_ptr<const Record> KeyIndex::Values(std::string_view prefix) const {
  std::lock_guard lock(mu_);
  return set_.Values(prefix);
}

size_t KeyIndex::Size() const {
  std::lock_guard lock(mu_);
  return set_.size();
}

void KeyIndex::applyLocked(std::string_view channel, std::string_view event) {
  if (channel == redis::kFlushChannel) {
    // Keys went without a notification each: the kept values may be gone. The set may only
    // hold keys that are gone, which costs a slot in an MGET.
    set_.DropValues();
    return;
  }
  if (channel.compare(0, channelPrefix_.size(), channelPrefix_) != 0) return;
  std::string_view key = channel.substr(channelPrefix_.size());
  Change c = changeOf(event);
  if (c == Change::kNone) return;
  if (building_) {
    pending_.emplace_back(std::string(key), c == Change::kAdd);
  } else if (c == Change::kAdd) {
    set_.Add(key);
  } else {
    set_.Remove(key);
  }
}

void KeyIndex::onMessages(std::vector<redis::Notification>& batch) {
  {
    std::lock_guard lock(mu_);
    for (const auto& n : batch) applyLocked(n.channel, n.payload);
  }
  if (consumer_.onMessages) consumer_.onMessages(batch);
}

void KeyIndex::onBarrierSent() {
  std::lock_guard lock(mu_);
  // Every reader in this group arrived before the PING that follows is written.
  if (open_) stats_.barriers++;
  sent_.push_back(std::move(open_));  // leaves open_ empty: the next reader opens a group
}

void KeyIndex::onBarrier() {
  std::shared_ptr<SyncGroup> g;
  {
    std::lock_guard lock(mu_);
    if (sent_.empty()) return;
    g = std::move(sent_.front());
    sent_.pop_front();
  }
  // Waking the readers (a post to each one's thread) is the long part: readers of the next
  // group need not wait for it to take mu_.
  if (g) finish(*g, true);
}

void KeyIndex::finish(SyncGroup& g, bool ok) {
  std::lock_guard gl(g.mu);
  if (g.finished) return;
  g.finished = true;
  g.ok = ok;
  // A waiter that gave up leaves the group under g.mu, so each of these events is still there;
  // one that was set reads the outcome without g.mu (written before any Set).
  for (Event* w : g.waiters) w->Set();
  g.waiters.clear();
}

void KeyIndex::failAllSyncLocked() {
  if (open_) finish(*open_, false);
  open_.reset();
  for (auto& g : sent_) {
    if (g) finish(*g, false);
  }
  sent_.clear();
}

KeyIndex::SyncStats KeyIndex::Stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

bool KeyIndex::joinLocked(Read& read) {
  if (!trusted_.load() || !sub_) return false;
  stats_.reads++;
  if (!open_) {
    open_ = std::make_shared<SyncGroup>();
    sub_->RequestBarrier();
  }
  read.group = open_;
  std::lock_guard gl(read.group->mu);
  read.group->waiters.push_back(&read.done);
  return true;
}

bool KeyIndex::await(Read& read, SteadyTime deadline) {
  const auto& g = read.group;
  // Set only by finish, after the outcome was written and while the group keeps the event.
  if (read.done.WaitUntil(deadline)) return g->ok && trusted_.load();
  std::lock_guard gl(g->mu);
  std::erase(g->waiters, &read.done);  // nobody sets it any more
  return g->finished && g->ok && trusted_.load();
}

bool KeyIndex::Sync(SteadyTime deadline) {
  Read read;
  {
    std::lock_guard lock(mu_);
    if (!joinLocked(read)) return false;
  }
  return await(read, deadline);
}

void KeyIndex::lookLocked(std::string_view prefix, std::vector<std::string>& names,
                          KeySet::Version* version, std::shared_ptr<const Record>* values,
                          bool* keep) {
  // Without flush notices no values are ever kept (they went with the last subscription).
  bool worth = false;
  *values = set_.Read(prefix, names, version, &worth);
  *keep = worth && flushNotices_;
}

bool KeyIndex::Begin(Read& read, std::string_view prefix, std::vector<std::string>& names,
                     std::shared_ptr<const Record>* values, bool* keep) {
  std::lock_guard lock(mu_);
  if (!joinLocked(read)) return false;
  read.changes = set_.changes();
  lookLocked(prefix, names, &read.version_, values, keep);
  read.values = *values;
  return true;
}

KeySet::Version KeyIndex::Names(std::string_view prefix, std::vector<std::string>& names,
                                std::shared_ptr<const Record>* values, bool* keep) {
  std::lock_guard lock(mu_);
  KeySet::Version version;
  lookLocked(prefix, names, &version, values, keep);
  return version;
}

void KeyIndex::KeepAt(KeySet::Version version, std::string_view prefix,
                      const std::shared_ptr<const Record>& values) {
  std::lock_guard lock(mu_);
  // An unchanged version: no change of the group and no flush was applied since the values
  // were asked for, so every change after their read is still to come, and drops them.
  if (!flushNotices_ || !trusted_.load()) return;
  set_.KeepValues(prefix, version, values);
}

KeyIndex::Outcome KeyIndex::Finish(Read& read, SteadyTime deadline, std::string_view prefix,
                                   std::vector<std::string>& names) {
  if (!await(read, deadline)) return Outcome::kFailed;
  // The barrier's changes were applied before it was answered; none since: nothing to look at.
  if (set_.changes() == read.changes) return Outcome::kSame;
  std::lock_guard lock(mu_);
  if (set_.changes() == read.changes) return Outcome::kSame;
  if (read.values) {
    // Kept values stand while the group keeps them: any change of it drops them.
    if (set_.Values(prefix) == read.values) return Outcome::kSame;
    names.clear();
    set_.Range(prefix, names, true);
    return Outcome::kChanged;
  }
  // Range gives the keys of one set in one order: equal vectors are equal sets.
  std::vector<std::string> now;
  set_.Range(prefix, now, true);
  if (now == names) return Outcome::kSame;
  names = std::move(now);
  return Outcome::kChanged;
}

void KeyIndex::beginBuildLocked() {
  set_.Clear();
  pending_.clear();
  building_ = true;
  scanning_ = false;
  built_ = false;
  epoch_++;
}

void KeyIndex::onSubscribed() {
  std::unique_lock lock(mu_);
  live_ = true;
  flushNotices_ = sub_ && sub_->FlushNotices();
  // Notifications from now on are delivered: the SCAN that starts after this sees every key
  // that existed before, the queue every change made since.
  beginBuildLocked();
  updateTrustLocked("");
  cv_.notify_all();
  lock.unlock();
  if (consumer_.onSubscribed) consumer_.onSubscribed();
}

void KeyIndex::onLost(const Error& cause) {
  std::unique_lock lock(mu_);
  live_ = false;
  flushNotices_ = false;
  set_.DropValues();
  building_ = false;
  scanning_ = false;
  built_ = false;
  pending_.clear();
  epoch_++;
  updateTrustLocked("subscription lost: " + cause.message());
  // Their barriers are lost with the subscription; trust is gone, so they read by SCAN.
  failAllSyncLocked();
  cv_.notify_all();
  lock.unlock();
  if (consumer_.onLost) consumer_.onLost(cause);
}

void KeyIndex::updateTrustLocked(const std::string& why) {
  const bool now = live_ && built_ && configOk_ && !stopped_;
  const bool was = trusted_.load();
  if (now == was) return;
  trusted_.store(now, std::memory_order_release);
  if (now) {
    LOGF("[Storage] File key index trusted ({} keys): file keys are read from it", set_.size());
  } else {
    LOGF("[Storage] File key index not trusted ({}): file keys are read by SCAN", why);
  }
}

std::string KeyIndex::checkConfig() {
  auto r = pool_->Do({"CONFIG", "GET", "notify-keyspace-events"}, redis::After(2s));
  if (r.failed()) return "config get failed: " + r.error().message();
  if (r->IsError()) return "config get refused: " + r->str;
  if (!r->IsArray() || r->elements.size() < 2) return "config get gave no setting";
  const std::string& flags = r->elements[1].str;
  if (!configServes(flags)) return "notify-keyspace-events is \"" + flags + "\"";
  return "";
}

bool KeyIndex::scanAll(uint64_t epoch, std::string& why) {
  const std::string pattern = escapePattern(base_) + "*";
  std::string cursor = "0";
  do {
    auto r = pool_->Call({"SCAN", cursor, "MATCH", pattern, "COUNT", kBuildScanCount},
                         redis::After(30s));
    if (r.failed()) {
      why = "build scan failed: " + r.error().message();
      return false;
    }
    if (!r->IsArray() || r->elements.size() != 2 || !r->elements[1].IsArray()) {
      why = "build scan failed: unexpected reply to SCAN";
      return false;
    }
    cursor = std::move(r->elements[0].str);
    std::lock_guard lock(mu_);
    if (epoch != epoch_ || stopped_) return false;
    for (const auto& k : r->elements[1].elements) set_.Add(k.str);
  } while (cursor != "0");
  return true;
}

void KeyIndex::run(std::stop_token st) {
  auto nextCheck = std::chrono::steady_clock::now();
  while (!st.stop_requested()) {
    if (std::chrono::steady_clock::now() >= nextCheck) {
      std::string why = checkConfig();
      nextCheck = std::chrono::steady_clock::now() + kConfigEvery;
      std::lock_guard lock(mu_);
      const bool ok = why.empty();
      if (!ok && (built_ || building_)) {
        // Changes may be missed from now on: the set is built again once they are not.
        built_ = false;
        building_ = false;
        scanning_ = false;
        pending_.clear();
        epoch_++;
      }
      configOk_ = ok;
      if (ok && live_ && !building_ && !built_) beginBuildLocked();
      updateTrustLocked(why);
    }
    uint64_t epoch = 0;
    bool scan = false;
    {
      std::unique_lock lock(mu_);
      if (building_ && !scanning_ && configOk_) {
        scanning_ = true;
        scan = true;
        epoch = epoch_;
      } else {
        cv_.wait_until(lock, st, nextCheck, [&] {
          return building_ && !scanning_ && configOk_;
        });
        continue;
      }
    }
    if (!scan) continue;
    const auto t0 = std::chrono::steady_clock::now();
    std::string why;
    const bool done = scanAll(epoch, why);
    std::lock_guard lock(mu_);
    if (epoch != epoch_) continue;  // overtaken: a newer build or a loss
    scanning_ = false;
    if (!done) {
      // Built again after the next check (the server may be restarting).
      building_ = false;
      pending_.clear();
      updateTrustLocked(why);
      continue;
    }
    for (auto& [key, added] : pending_) {
      if (added) {
        set_.Add(key);
      } else {
        set_.Remove(key);
      }
    }
    pending_.clear();
    pending_.shrink_to_fit();
    building_ = false;
    built_ = true;
    LOGF("[Storage] File key index built: {} keys in {} ms", set_.size(),
         std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               t0)
             .count());
    updateTrustLocked("");
  }
}

}  // namespace ondrel::storage
