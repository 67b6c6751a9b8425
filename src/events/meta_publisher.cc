/*
 * Feeds the metadata stream by two routes. Notifications are filtered and encoded in
 * OnNotifications on the subscription's thread, then wait in queue_ until writeLoop appends them
 * in batches from writer_; RepublishAllMetadata bypasses the queue and appends from its caller's
 * thread. Both routes end in sendXAdds, which does the counting and logging. Start and Stop
 * exclude each other through lifecycle_, while mu_ and subMu_ are held only for short state
 * changes, so callbacks need not wait for a whole Start or Stop.
 */
#include "events/meta_publisher.h"

#include <chrono>
#include <string_view>

#include "base/log.h"
#include "base/timefmt.h"
#include "events/appender.h"
#include "events/event_encoding.h"
#include "redis/pool.h"

namespace ondrel::events {
namespace {

using namespace std::chrono_literals;

inline constexpr std::string_view kLogTag = "[MetaPublisher]";

// Time limit of the clearing DEL.
constexpr auto kClearTimeout = 5s;
// How long Start waits for a shared subscription to hand over the notifications of changes made
// before it (a barrier is answered within a round trip when Redis is well).
constexpr auto kSettleWait = 2s;

}  // namespace

MetaPublisher::MetaPublisher(std::shared_ptr<redis::Pool> client, MetaPublisherOptions options)
    : client_(std::move(client)), options_(options), queue_(options.maxQueueBytes) {
  // With a batch size of zero, neither DecodeEntries in writeLoop nor the slicing loop of
  // RepublishAllMetadata would advance, and both would spin forever.
  if (options_.batchSize == 0) options_.batchSize = 1;
}

std::unique_ptr<MetaPublisher> MetaPublisher::NewMetaPublisher(std::shared_ptr<redis::Pool> client,
                                                               MetaPublisherOptions options) {
  // The constructor is private, which std::make_unique could not reach.
  return std::unique_ptr<MetaPublisher>(new MetaPublisher(std::move(client), options));
}

MetaPublisher::~MetaPublisher() { (void)Stop(); }

bool MetaPublisher::IsRunning() const {
  ReaderLock lk(mu_);
  return running_;
}

size_t MetaPublisher::QueuedEntries() const { return queue_.Entries(); }

size_t MetaPublisher::QueuedBytes() const { return queue_.Bytes(); }

Error MetaPublisher::Start() {
  MutexLock life(lifecycle_);
  {
    WriterLock lk(mu_);
    if (running_) return Ok();
    running_ = true;
    // A stop source stays stopped once raised, so reusing the one from an earlier Stop would end
    // every later republish at its first batch.
    stop_ = std::stop_source();
  }
  auto del = client_->Call({"DEL", kStream}, redis::After(kClearTimeout));
  // A failed DEL is only logged: the publisher still starts, and new entries then follow whatever
  // the stream already held.
  if (!del.ok()) {
    LOGF("{} Warning: failed to clear stream on startup: {}", kLogTag, del.error().message());
  } else {
    LOGF("{} Cleared {} stream for fresh start", kLogTag, kStream);
  }
  if (!options_.subscribe && options_.settle) {
    (void)options_.settle(std::chrono::steady_clock::now() + kSettleWait);
  }
  // Until this call Push discards its input, which keeps notifications from before the clearing
  // out of the stream. It must also precede the writer: after an earlier Close, draining_ is still
  // set, and Take on the empty queue would return false and end the thread at once.
  queue_.Open();
  writer_ = std::jthread([this](std::stop_token st) { writeLoop(st); });
  if (options_.subscribe) {
    {
      // A subscription of its own starts unsubscribed; the last one ended with Stop.
      MutexLock l(subMu_);
      live_ = false;
    }
    redis::SubscriberOptions so;
    so.addr = client_->addr();
    so.patterns = {kPattern};
    so.onMessages = [this](std::vector<redis::Notification>& b) { OnNotifications(b); };
    so.onSubscribed = [this] { OnSubscribed(); };
    so.onLost = [this](const Error& cause) { OnLost(cause); };
    subscriber_ = std::make_unique<redis::Subscriber>(std::move(so));
    subscriber_->Start();
  }
  LOGF("{} Started - listening for keyspace notifications", kLogTag);
  announceSubscription();
  return Ok();
}

void MetaPublisher::announceSubscription() {
  MutexLock l(subMu_);
  announcing_ = true;
  everSubscribed_ = false;
  lost_ = false;
  // Established before Start (a shared subscription, or an own one that was quicker than this
  // line): logged now, as its confirmation would have been.
  if (live_) {
    everSubscribed_ = true;
    LOGF("{} Subscribed to pattern: {}", kLogTag, kPattern);
  }
}

Error MetaPublisher::Stop() {
  MutexLock life(lifecycle_);
  {
    WriterLock lk(mu_);
    if (!running_) return Ok();
    running_ = false;
    stop_.request_stop();  // ends a republish at its next batch
  }
  // Closing comes first because a callback may be blocked in Push waiting for room; this wakes it,
  // so that ending the subscription does not have to wait for the writer to free space.
  queue_.Close();
  if (subscriber_) {
    subscriber_->Stop();
    subscriber_.reset();
  }
  {
    MutexLock l(subMu_);
    announcing_ = false;
    // A shared subscription outlives Stop, so its live_ is kept for the next announceSubscription.
    if (options_.subscribe) live_ = false;
  }
  // What was queued before Stop gets the drain time; then the batch in flight is cancelled.
  (void)queue_.WaitWriterDone(options_.drainTime);
  // Ends a Take that is waiting or a pipeline in flight; when the drain has already finished it
  // changes nothing.
  writer_.request_stop();
  if (writer_.joinable()) writer_.join();
  // Safe to reset the counts only after the join, as the writer no longer gives entries back. The
  // number includes the unfinished part of a taken chunk: with 2500 entries in batches of 1000, a
  // cancelled second batch leaves 1500 dropped.
  size_t dropped = queue_.Clear();
  if (dropped > 0) {
    LOGF("{} Warning: {} queued events were dropped at stop", kLogTag, dropped);
  }
  LOGF("{} Stopped", kLogTag);
  return Ok();
}

void MetaPublisher::OnNotifications(std::vector<redis::Notification>& batch) {
  int64_t ts = timefmt::NowMS();
  std::string data;
  size_t count = 0;
  // The whole batch shares one arrival time and one buffer, so it enters the queue under a single
  // lock and its lag is measured from here.
  for (const auto& n : batch) count += detail::EncodeEvent(data, n, ts) ? 1 : 0;
  notifications_.fetch_add(batch.size(), std::memory_order_relaxed);
  if (count == 0) return;
  queued_.fetch_add(count, std::memory_order_relaxed);
  queue_.Push(std::move(data), count);
}

PublisherStats MetaPublisher::Stats() const {
  // The counters are read one by one without a common lock, so a snapshot taken under load may be
  // slightly inconsistent between fields.
  PublisherStats s;
  s.notifications = notifications_.load(std::memory_order_relaxed);
  s.queued = queued_.load(std::memory_order_relaxed);
  s.appended = appended_.load(std::memory_order_relaxed);
  s.appendFailures = appendFailures_.load(std::memory_order_relaxed);
  s.gaps = gaps_.load(std::memory_order_relaxed);
  s.queuedEntries = queue_.Entries();
  s.queuedBytes = queue_.Bytes();
  s.lag = lag_.Snapshot();
  return s;
}

void MetaPublisher::OnSubscribed() {
  MutexLock l(subMu_);
  live_ = true;
  // Outside Start and Stop only live_ is tracked; announceSubscription reads it later to log a
  // subscription that is already up.
  if (!announcing_) return;
  if (!everSubscribed_) {
    everSubscribed_ = true;
    LOGF("{} Subscribed to pattern: {}", kLogTag, kPattern);
  } else if (lost_) {
    lost_ = false;
    LOGF(
        "{} Subscription to {} is back; changes made while it was lost are "
        "missing from the stream",
        kLogTag, kPattern);
  }
}

void MetaPublisher::OnLost(const Error& cause) {
  MutexLock l(subMu_);
  live_ = false;
  if (!announcing_) return;
  gaps_.fetch_add(1, std::memory_order_relaxed);
  lost_ = true;
  LOGF(
      "{} Warning: subscription to {} lost, changes are not recorded until it is "
      "back: {}",
      kLogTag, kPattern, cause.message());
}

bool MetaPublisher::sendXAdds(const std::vector<std::vector<std::string>>& cmds, const char* what,
                              std::stop_token st) {
  detail::AppendOutcome out = detail::AppendEntries(*client_, cmds, st);
  if (out.cancelled) return false;
  if (out.failed.failed()) {
    appendFailures_.fetch_add(cmds.size(), std::memory_order_relaxed);
    LOGF("{} {}: {}", kLogTag, what, out.failed.message());
    if (cmds.size() > 1) {
      LOGF("{} Warning: {} entries of the failed batch were not appended", kLogTag, cmds.size());
    }
    // True although nothing was appended: a transport failure costs this batch only, and the
    // caller goes on with the next. Only cancellation stops it.
    return true;
  }
  // With 1000 commands and 3 refusals, 997 count as appended and 3 as failures; the log gets the
  // first refusal's text and then the number 3.
  appended_.fetch_add(cmds.size() - out.refused, std::memory_order_relaxed);
  appendFailures_.fetch_add(out.refused, std::memory_order_relaxed);
  if (out.refused > 0) LOGF("{} {}: {}", kLogTag, what, out.firstRefusal);
  if (out.refused > 1) {
    LOGF("{} Warning: {} entries of one batch were refused by Redis", kLogTag, out.refused);
  }
  return true;
}

void MetaPublisher::writeLoop(std::stop_token st) {
  std::vector<std::vector<std::string>> cmds;
  cmds.reserve(options_.batchSize);
  detail::EventQueue::Chunk chunk;
  while (queue_.Take(&chunk, st)) {
    // In slices of batchSize: one pipeline at a time keeps the arrival order in the stream.
    size_t pos = 0;
    while (pos < chunk.data.size() && !st.stop_requested()) {
      cmds.clear();
      int64_t oldest = -1;
      pos = detail::DecodeEntries(chunk.data, pos, options_.batchSize,
                                  [&](std::string_view type, std::string_view key, int64_t ts) {
                                    // Entries decode in arrival order, so the first one holds the
                                    // oldest timestamp.
                                    if (oldest < 0) oldest = ts;
                                    cmds.push_back(detail::XAddCommand(type, key, ts));
                                  });
      // A cancelled batch stays counted: Stop reports it among the dropped.
      if (!sendXAdds(cmds, "Error publishing event", st)) break;
      // The batch's oldest entry waited longest (millisecond timestamps: the lag's resolution).
      if (oldest >= 0) lag_.ObserveNs((timefmt::NowMS() - oldest) * 1000000);
      // Entries are given back per slice, failed ones included, but bytes only through Released,
      // because the chunk's buffer stays allocated until its last slice is done.
      queue_.Appended(cmds.size());
    }
    queue_.Released(chunk);
  }
  queue_.WriterDone();  // Stop waits for it, for the end of the drain
}

Result<int64_t> MetaPublisher::RepublishAllMetadata(const Source& source) {
  std::stop_token st;
  {
    ReaderLock lk(mu_);
    if (!running_) return Error::Conflict("publisher not running");
    // The token is copied so that the lock can be dropped before the slow work; Stop needs mu_
    // exclusively to raise the stop.
    st = stop_.get_token();
  }
  auto src = source();
  if (!src.ok()) return Error::Wrap("failed to get hash IDs", src.error());
  LOGF("{} Republishing events for {} files...", kLogTag, src->hashIds.size());
  int64_t count = 0;
  Error err;
  if (src->forEachKey) {
    err = src->forEachKey([&](std::vector<std::string>& keys) {
      std::vector<std::vector<std::string>> cmds;
      for (size_t i = 0; i < keys.size(); i += options_.batchSize) {
        if (st.stop_requested()) return false;
        size_t end = std::min(keys.size(), i + options_.batchSize);
        int64_t ts = timefmt::NowMS();
        cmds.clear();
        for (size_t k = i; k < end; ++k) cmds.push_back(detail::XAddCommand("set", keys[k], ts));
        if (!sendXAdds(cmds, "Error publishing direct event", st)) return false;
        // Counts attempts: refused entries and failed batches are included, a cancelled batch is
        // not.
        count += static_cast<int64_t>(cmds.size());
      }
      return !st.stop_requested();
    });
  }
  // An error during the walk does not fail the call; the count reached so far is still returned.
  if (err.failed()) {
    LOGF("{} Warning: republish ended early, the remaining files were skipped: {}", kLogTag,
         err.message());
  }
  LOGF("{} Republished {} property events", kLogTag, count);
  return count;
}

}  // namespace ondrel::events
