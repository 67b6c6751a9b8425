// The trust of the file key index: following the subscription and the notification setting,
// and building the set by a full SCAN after each (re-)subscription.

#include <chrono>
#include <string>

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
    for (const auto& k : keys) set_.Add(k);
  } while (cursor != "0");
  return true;
}

void KeyIndex::run(std::stop_token st) {
  auto nextCheck = std::chrono::steady_clock::now();
  while (!st.stop_requested()) {
    if (std::chrono::steady_clock::now() >= nextCheck) {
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
        epoch_++;
      }
      configOk_ = ok;
      if (ok && live_ && !building_ && !built_) beginBuildLocked();
      updateTrustLocked(why);
    }
    uint64_t epoch = 0;
    {
      MutexLock lock(mu_);
      if (!building_ || scanning_ || !configOk_) {
        // The analysis cannot see that the predicate runs with the lock held.
        cv_.wait_until(lock, st, nextCheck, [&]() NO_THREAD_SAFETY_ANALYSIS {
          return building_ && !scanning_ && configOk_;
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
    stats_.builds++;
    stats_.buildNs += static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
            .count());
    LOGF(
        "{} File key index built: {} keys in {} ms", kLogTag, set_.size(),
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count());
    updateTrustLocked("");
  }
}

}  // namespace ondrel::storage
