#include "events/meta_publisher.h"

#include <chrono>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "base/log.h"
#include "base/timefmt.h"
#include "redis/pool.h"

namespace ondrel::events {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kChannelPrefix = "__keyspace@0__:";
// A chunk of the queue grows to about this size before a new one is started, so the writer
// takes large runs under load and single entries when idle.
constexpr size_t kChunkBytes = size_t{1} << 20;
// Per-entry overhead of the encoding: two lengths and the timestamp.
constexpr size_t kEntryHeader = 2 * sizeof(uint32_t) + sizeof(int64_t);
// Time limits of one pipelined batch of appends, of the clearing DEL and of one page of the
// republish pass.
constexpr auto kAppendTimeout = 5s;
constexpr auto kClearTimeout = 5s;
constexpr auto kReadTimeout = 30s;

void putU32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }

void encode(std::string& out, std::string_view type, std::string_view key, int64_t ts) {
  putU32(out, static_cast<uint32_t>(type.size()));
  putU32(out, static_cast<uint32_t>(key.size()));
  out.append(reinterpret_cast<const char*>(&ts), sizeof ts);
  out.append(type);
  out.append(key);
}

// Calls fn(type, key, ts) for each entry encoded in data[pos...], up to `max` entries; returns
// the position after the last entry read.
template <class Fn>
size_t decode(const std::string& data, size_t pos, size_t max, Fn&& fn) {
  for (size_t n = 0; n < max && pos < data.size(); ++n) {
    uint32_t tl, kl;
    int64_t ts;
    std::memcpy(&tl, data.data() + pos, 4);
    std::memcpy(&kl, data.data() + pos + 4, 4);
    std::memcpy(&ts, data.data() + pos + 8, 8);
    pos += kEntryHeader;
    std::string_view type(data.data() + pos, tl);
    std::string_view key(data.data() + pos + tl, kl);
    pos += tl + kl;
    fn(type, key, ts);
  }
  return pos;
}

std::vector<std::string> xadd(std::string_view type, std::string_view key, int64_t ts) {
  return {"XADD",          kStream,          "*", "type", std::string(type), "key",
          std::string(key), "ts", std::to_string(ts)};
}

// Sends the appends as one pipeline, cancelled by `st`. A failed batch is logged once with
// `what` and the error's text (and a count line when it held more than one entry), unless it
// was cancelled; entries that Redis refused are logged the same way, the first of the batch with
// the error and the rest counted. Returns false when the batch was cancelled.
bool sendXAdds(redis::Pool& client, const std::vector<std::vector<std::string>>& cmds,
               const char* what, std::stop_token st) {
  if (cmds.empty()) return true;
  auto replies = client.Pipeline(cmds, redis::After(kAppendTimeout), st);
  if (!replies.ok()) {
    if (st.stop_requested()) return false;
    LOGF("[MetaPublisher] {}: {}", what, replies.error().message());
    if (cmds.size() > 1) {
      LOGF("[MetaPublisher] Warning: {} entries of the failed batch were not appended",
           cmds.size());
    }
    return true;
  }
  size_t refused = 0;
  for (const auto& r : *replies) {
    if (!r.IsError()) continue;
    if (refused++ == 0) LOGF("[MetaPublisher] {}: {}", what, r.str);
  }
  if (refused > 1) {
    LOGF("[MetaPublisher] Warning: {} entries of one batch were refused by Redis", refused);
  }
  return true;
}

std::vector<std::string> scanCommand(const std::string& cursor) {
  return {"SCAN", cursor, "MATCH", "file:*", "COUNT", "1000"};
}

// The cursor and keys of a SCAN reply; false when it has another shape.
bool parseScan(redis::Reply& r, std::string& cursor, std::vector<redis::Reply>& keys) {
  if (!r.IsArray() || r.elements.size() != 2 || !r.elements[0].IsString() ||
      !r.elements[1].IsArray()) {
    return false;
  }
  cursor = std::move(r.elements[0].str);
  keys = std::move(r.elements[1].elements);
  return true;
}

}  // namespace

RepublishSource KeySpaceSource(std::shared_ptr<redis::Pool> client,
                               std::vector<std::string> hashIds) {
  auto ids = std::make_shared<const std::unordered_set<std::string>>(hashIds.begin(),
                                                                      hashIds.end());
  RepublishSource src;
  src.hashIds = std::move(hashIds);
  src.forEachKey = [client = std::move(client),
                    ids](const std::function<bool(std::vector<std::string>&)>& page) -> Error {
    // How many ids of the index own `key`: every "/" after "file:" ends a candidate id.
    auto owners = [&ids](const std::string& key) {
      int n = 0;
      for (size_t p = 5; p < key.size(); ++p) {
        if (key[p] == '/' && ids->count(key.substr(5, p - 5))) ++n;
      }
      return n;
    };
    auto first = client->Call(scanCommand("0"), redis::After(kReadTimeout));
    if (!first.ok()) return Error::Wrap("scan failed", first.error());
    redis::Reply scan = std::move(*first);
    std::string cursor;
    std::vector<redis::Reply> keys;
    std::vector<std::string> out;
    while (true) {
      if (!parseScan(scan, cursor, keys)) return Error("scan failed: unexpected reply");
      std::vector<std::string> mget{"MGET"};
      std::vector<int> times;
      for (auto& k : keys) {
        if (!k.IsString() || k.str.rfind("file:", 0) != 0) continue;
        if (int n = owners(k.str)) {
          mget.push_back(std::move(k.str));
          times.push_back(n);
        }
      }
      bool more = cursor != "0";
      bool read = mget.size() > 1;
      // The page's values and the next page in one round trip.
      std::vector<std::vector<std::string>> cmds;
      if (read) cmds.push_back(std::move(mget));
      if (more) cmds.push_back(scanCommand(cursor));
      if (cmds.empty()) return Ok();
      auto replies = client->Pipeline(cmds, redis::After(kReadTimeout));
      if (!replies.ok()) return Error::Wrap(read ? "mget failed" : "scan failed", replies.error());
      if (read) {
        auto& values = (*replies)[0];
        if (values.IsError()) return Error::Wrap("mget failed", Error(values.str));
        out.clear();
        const auto& names = cmds[0];
        for (size_t i = 0; i < values.elements.size() && i + 1 < names.size(); ++i) {
          if (!values.elements[i].IsString()) continue;  // gone, or not a string key
          for (int t = 0; t < times[i]; ++t) out.push_back(names[i + 1]);
        }
        if (!out.empty() && !page(out)) return Ok();
      }
      if (!more) return Ok();
      scan = std::move(replies->back());
      if (scan.IsError()) return Error::Wrap("scan failed", Error(scan.str));
    }
  };
  return src;
}

MetaPublisher::MetaPublisher(std::shared_ptr<redis::Pool> client, MetaPublisherOptions options)
    : client_(std::move(client)), options_(options) {
  if (options_.batchSize == 0) options_.batchSize = 1;
}

std::unique_ptr<MetaPublisher> MetaPublisher::NewMetaPublisher(std::shared_ptr<redis::Pool> client,
                                                               MetaPublisherOptions options) {
  return std::unique_ptr<MetaPublisher>(new MetaPublisher(std::move(client), options));
}

MetaPublisher::~MetaPublisher() { (void)Stop(); }

bool MetaPublisher::IsRunning() const {
  std::shared_lock lk(mu_);
  return running_;
}

size_t MetaPublisher::QueuedEntries() const {
  std::lock_guard lk(qmu_);
  return queuedEntries_;
}

size_t MetaPublisher::QueuedBytes() const {
  std::lock_guard lk(qmu_);
  return queuedBytes_;
}

Error MetaPublisher::Start() {
  std::lock_guard life(lifecycle_);
  {
    std::unique_lock lk(mu_);
    if (running_) return Ok();
    running_ = true;
    stop_ = std::stop_source();
  }
  auto del = client_->Call({"DEL", kStream}, redis::After(kClearTimeout));
  if (!del.ok()) {
    LOGF("[MetaPublisher] Warning: failed to clear stream on startup: {}", del.error().message());
  } else {
    LOGF("[MetaPublisher] Cleared {} stream for fresh start", kStream);
  }
  {
    std::lock_guard lk(qmu_);
    accepting_ = true;
    draining_ = false;
    writerDone_ = false;
  }
  everSubscribed_ = false;
  lost_ = false;
  writer_ = std::jthread([this](std::stop_token st) { writeLoop(st); });
  if (options_.subscribe) {
    redis::SubscriberOptions so;
    so.addr = client_->addr();
    so.patterns = {kPattern};
    so.onMessages = [this](std::vector<redis::Notification>& b) { OnNotifications(b); };
    so.onSubscribed = [this] { OnSubscribed(); };
    so.onLost = [this](const Error& cause) { OnLost(cause); };
    subscriber_ = std::make_unique<redis::Subscriber>(std::move(so));
    subscriber_->Start();
  }
  LOGF("[MetaPublisher] Started - listening for keyspace notifications");
  return Ok();
}

Error MetaPublisher::Stop() {
  std::lock_guard life(lifecycle_);
  {
    std::unique_lock lk(mu_);
    if (!running_) return Ok();
    running_ = false;
    stop_.request_stop();  // ends a republish at its next batch
  }
  {
    std::lock_guard lk(qmu_);
    accepting_ = false;  // wakes a subscription callback waiting for room
    draining_ = true;
  }
  roomCv_.notify_all();
  dataCv_.notify_all();
  if (subscriber_) {
    subscriber_->Stop();
    subscriber_.reset();
  }
  {
    // What was queued before Stop gets the drain time; then the batch in flight is cancelled.
    std::unique_lock lk(qmu_);
    roomCv_.wait_for(lk, options_.drainTime, [&] { return writerDone_; });
  }
  writer_.request_stop();
  dataCv_.notify_all();
  if (writer_.joinable()) writer_.join();
  size_t dropped = 0;
  {
    std::lock_guard lk(qmu_);
    dropped = queuedEntries_;
    chunks_.clear();
    queuedEntries_ = 0;
    queuedBytes_ = 0;
  }
  if (dropped > 0) {
    LOGF("[MetaPublisher] Warning: {} queued events were dropped at stop", dropped);
  }
  LOGF("[MetaPublisher] Stopped");
  return Ok();
}

bool MetaPublisher::encodeEvent(std::string& out, const redis::Notification& n, int64_t ts) {
  std::string_view key = n.channel;
  if (key.substr(0, kChannelPrefix.size()) == kChannelPrefix) key.remove_prefix(kChannelPrefix.size());
  // The index set, which every metadata write touches, and any key holding its name.
  if (key.find("__index__") != std::string_view::npos) return false;
  if (key.substr(0, 5) != "file:") return false;
  encode(out, n.payload, key, ts);
  return true;
}

void MetaPublisher::OnNotifications(std::vector<redis::Notification>& batch) {
  int64_t ts = timefmt::NowMS();
  std::string data;
  size_t count = 0;
  for (const auto& n : batch) count += encodeEvent(data, n, ts) ? 1 : 0;
  if (count == 0) return;
  std::unique_lock lk(qmu_);
  // At the bound nothing more is read from the subscription, so Redis holds what follows. A
  // batch larger than the whole bound still goes in once the queue is empty.
  roomCv_.wait(lk, [&] {
    return !accepting_ || queuedEntries_ == 0 ||
           queuedBytes_ + data.capacity() <= options_.maxQueueBytes;
  });
  if (!accepting_) return;
  if (!chunks_.empty() && chunks_.back().data.size() + data.size() <= kChunkBytes) {
    auto& tail = chunks_.back();
    size_t before = tail.data.capacity();
    tail.data.append(data);
    tail.count += count;
    queuedBytes_ += tail.data.capacity() - before;
  } else {
    queuedBytes_ += data.capacity();
    chunks_.push_back(Chunk{std::move(data), count});
  }
  queuedEntries_ += count;
  lk.unlock();
  dataCv_.notify_one();
}

void MetaPublisher::OnSubscribed() {
  if (!everSubscribed_.exchange(true)) {
    LOGF("[MetaPublisher] Subscribed to pattern: {}", kPattern);
  } else if (lost_.exchange(false)) {
    LOGF("[MetaPublisher] Subscription to {} is back; changes made while it was lost are "
         "missing from the stream",
         kPattern);
  }
}

void MetaPublisher::OnLost(const Error& cause) {
  lost_ = true;
  LOGF("[MetaPublisher] Warning: subscription to {} lost, changes are not recorded until it is "
       "back: {}",
       kPattern, cause.message());
}

void MetaPublisher::writeLoop(std::stop_token st) {
  std::vector<std::vector<std::string>> cmds;
  cmds.reserve(options_.batchSize);
  while (true) {
    Chunk chunk;
    {
      std::unique_lock lk(qmu_);
      dataCv_.wait(lk, [&] { return !chunks_.empty() || draining_ || st.stop_requested(); });
      if (chunks_.empty() || st.stop_requested()) break;  // all appended, or out of time
      chunk = std::move(chunks_.front());
      chunks_.pop_front();
    }
    // In slices of batchSize: one pipeline at a time keeps the arrival order in the stream.
    size_t pos = 0;
    while (pos < chunk.data.size() && !st.stop_requested()) {
      cmds.clear();
      pos = decode(chunk.data, pos, options_.batchSize,
                   [&](std::string_view type, std::string_view key, int64_t ts) {
                     cmds.push_back(xadd(type, key, ts));
                   });
      // A cancelled batch stays counted: Stop reports it among the dropped.
      if (!sendXAdds(*client_, cmds, "Error publishing event", st)) break;
      std::lock_guard lk(qmu_);
      queuedEntries_ -= cmds.size();
      roomCv_.notify_all();
    }
    std::lock_guard lk(qmu_);
    queuedBytes_ -= chunk.data.capacity();
    roomCv_.notify_all();
  }
  std::lock_guard lk(qmu_);
  writerDone_ = true;
  roomCv_.notify_all();  // Stop waits on it for the end of the drain
}

std::pair<int64_t, Error> MetaPublisher::RepublishAllMetadata(const Source& source) {
  std::stop_token st;
  {
    std::shared_lock lk(mu_);
    if (!running_) return {0, Error("publisher not running")};
    st = stop_.get_token();
  }
  auto src = source();
  if (!src.ok()) return {0, Error::Wrap("failed to get hash IDs", src.error())};
  LOGF("[MetaPublisher] Republishing events for {} files...", src->hashIds.size());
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
        for (size_t k = i; k < end; ++k) cmds.push_back(xadd("set", keys[k], ts));
        if (!sendXAdds(*client_, cmds, "Error publishing direct event", st)) return false;
        count += static_cast<int64_t>(cmds.size());
      }
      return !st.stop_requested();
    });
  }
  if (err.failed()) {
    LOGF("[MetaPublisher] Warning: republish ended early, the remaining files were skipped: {}",
         err.message());
  }
  LOGF("[MetaPublisher] Republished {} property events", count);
  return {count, Ok()};
}

}  // namespace ondrel::events
