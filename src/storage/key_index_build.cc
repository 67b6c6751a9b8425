// The trust of the file key index: following the subscription and the notification setting,
// and building the set by a full SCAN after each (re-)subscription.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "redis/pool.h"
#include "redis/scan.h"
#include "redis/subscriber.h"
#include "storage/client_internal.h"
#include "storage/key_index.h"

namespace ondrel::storage {

using namespace std::chrono_literals;
using internal::kLogTag;

namespace {

constexpr char kBuildScanCount[] = "10000";
constexpr auto kConfigEvery = 1s;
// Records of the image index read again in one MGET.
constexpr size_t kImageReadBatch = 1000;

// Whether a notify-keyspace-events value has the keyspace channel and the classes the index
// needs: string, generic, expired, evicted ("A" stands for all classes).
bool configServes(std::string_view flags) {
  auto has = [&](char c) { return flags.find(c) != std::string_view::npos; };
  if (!has('K')) return false;
  return has('A') || (has('$') && has('g') && has('x') && has('e'));
}

}  // namespace

void KeyIndex::beginBuildLocked() {
  set_.Clear();
  images_.Clear();
  dropIdsLocked();
  imagesChangedLocked();
  pending_.clear();
  building_ = true;
  scanning_ = false;
  built_ = false;
  epoch_++;
}

void KeyIndex::onSubscribed() {
  MutexLock lock(mu_);
  live_ = true;
  flushNotices_ = sub_ && sub_->FlushNotices();
  // Notifications from now on are delivered: the SCAN that starts after this sees every key
  // that existed before, the queue every change made since.
  beginBuildLocked();
  updateTrustLocked("");
  cv_.notify_all();
  lock.Unlock();
  if (consumer_.onSubscribed) consumer_.onSubscribed();
}

void KeyIndex::onLost(const Error& cause) {
  MutexLock lock(mu_);
  live_ = false;
  flushNotices_ = false;
  set_.DropValues();
  images_.Clear();
  dropIdsLocked();
  imagesChangedLocked();
  building_ = false;
  scanning_ = false;
  built_ = false;
  pending_.clear();
  epoch_++;
  updateTrustLocked("subscription lost: " + cause.message());
  // Their barriers are lost with the subscription; trust is gone, so they read by SCAN.
  failAllSyncLocked();
  cv_.notify_all();
  lock.Unlock();
  if (consumer_.onLost) consumer_.onLost(cause);
}

void KeyIndex::updateTrustLocked(const std::string& why) {
  const bool now = live_ && built_ && configOk_ && !stopped_;
  const bool was = trusted_.load();
  if (now == was) return;
  trusted_.store(now, std::memory_order_release);
  if (!now) {
    dropIdsLocked();
    imagesChangedLocked();
  }
  if (now) {
    LOGF("{} File key index trusted ({} keys): file keys are read from it", kLogTag, set_.size());
  } else {
    LOGF("{} File key index not trusted ({}): file keys are read by SCAN", kLogTag, why);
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

bool KeyIndex::drainImages() {
  std::vector<std::pair<std::string, uint64_t>> batch;
  uint64_t epoch = 0;
  {
    MutexLock lock(mu_);
    images_.TakeDirty(kImageReadBatch, batch);
    epoch = epoch_;
  }
  if (batch.empty()) return true;
  std::vector<std::string> mget;
  mget.reserve(1 + 2 * batch.size());
  mget.emplace_back("MGET");
  for (const auto& [id, stamp] : batch) {
    mget.push_back(base_ + id + "/poster");
    mget.push_back(base_ + id + "/backdrop");
  }
  auto r = pool_->Call(mget, redis::After(30s));
  if (r.failed() || !r->IsArray() || r->elements.size() != 2 * batch.size()) return false;
  auto value = [&](size_t i) -> std::optional<std::string> {
    redis::Reply& e = r->elements[i];
    if (e.type != redis::Reply::Type::kString) return std::nullopt;
    return std::move(e.str);
  };
  MutexLock lock(mu_);
  if (epoch != epoch_) return true;  // a new build marks every record again
  for (size_t i = 0; i < batch.size(); i++) {
    images_.Settle(batch[i].first, batch[i].second, value(2 * i), value(2 * i + 1));
  }
  if (imagesPending_ && images_.dirtyCount() == 0) {
    imagesPending_ = false;
    LOGF("{} Image identifiers read: {} records in {} ms", kLogTag, images_.size(),
         std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               builtAt_)
             .count());
  }
  return true;
}

bool KeyIndex::scanAll(uint64_t epoch, std::string& why) {
  const std::string pattern = redis::EscapeMatch(base_) + "*";
  std::string cursor = "0";
  std::vector<std::string> keys;
  do {
    auto r = pool_->Call({"SCAN", cursor, "MATCH", pattern, "COUNT", kBuildScanCount},
                         redis::After(30s));
    if (r.failed()) {
      why = "build scan failed: " + r.error().message();
      return false;
    }
    if (!redis::ParseScanReply(*r, cursor, keys)) {
      why = "build scan failed: unexpected reply to SCAN";
      return false;
    }
    MutexLock lock(mu_);
    if (epoch != epoch_ || stopped_) return false;
    for (const auto& k : keys) {
      set_.Add(k);
      // Read by the keeper once the build is done.
      markImagesLocked(k);
    }
  } while (cursor != "0");
  return true;
}

void KeyIndex::run(std::stop_token st) {
  auto nextCheck = std::chrono::steady_clock::now();
  bool drainFailed = false;  // until the next check: Redis may be restarting
  while (!st.stop_requested()) {
    if (std::chrono::steady_clock::now() >= nextCheck) {
      drainFailed = false;
      std::string why = checkConfig();
      nextCheck = std::chrono::steady_clock::now() + kConfigEvery;
      MutexLock lock(mu_);
      const bool ok = why.empty();
      if (!ok && (built_ || building_)) {
        // Changes may be missed from now on: the set is built again once they are not.
        built_ = false;
        building_ = false;
        scanning_ = false;
        pending_.clear();
        images_.Clear();
        epoch_++;
      }
      configOk_ = ok;
      if (ok && live_ && !building_ && !built_) beginBuildLocked();
      updateTrustLocked(why);
    }
    uint64_t epoch = 0;
    {
      MutexLock lock(mu_);
      // The analysis cannot see that the predicates run with the lock held.
      auto drain = [&]() NO_THREAD_SAFETY_ANALYSIS {
        return !drainFailed && built_ && !building_ && images_.dirtyCount() > 0;
      };
      if (drain()) {
        lock.Unlock();
        drainFailed = !drainImages();
        continue;
      }
      if (!building_ || scanning_ || !configOk_) {
        cv_.wait_until(lock, st, nextCheck, [&]() NO_THREAD_SAFETY_ANALYSIS {
          return (building_ && !scanning_ && configOk_) || drain();
        });
        continue;
      }
      scanning_ = true;
      epoch = epoch_;
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::string why;
    const bool done = scanAll(epoch, why);
    MutexLock lock(mu_);
    if (epoch != epoch_) continue;  // overtaken: a newer build or a loss
    scanning_ = false;
    if (!done) {
      // Built again after the next check (the server may be restarting).
      building_ = false;
      pending_.clear();
      updateTrustLocked(why);
      continue;
    }
    for (auto& [key, added] : pending_) noteKeyLocked(key, added);
    pending_.clear();
    pending_.shrink_to_fit();
    building_ = false;
    built_ = true;
    imagesPending_ = images_.dirtyCount() > 0;
    builtAt_ = std::chrono::steady_clock::now();
    LOGF(
        "{} File key index built: {} keys in {} ms", kLogTag, set_.size(),
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count());
    updateTrustLocked("");
  }
}

}  // namespace ondrel::storage
