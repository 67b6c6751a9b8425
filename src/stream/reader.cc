/*
 * Follows one Redis stream on a thread and shares its latest entries with many subscriptions.
 * Start reads the stream's last entry before the thread exists; run then loops over XREAD, turns
 * the replies into text with ParseEntries and changes the buffer through append and reset. Both
 * raise version_ while they hold mu_ and call WakeAll after releasing it. Subscriptions take
 * entries with Take and wait through Listen, whose list has a lock of its own, waitMu_.
 */
#include "stream/reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/eventfd.h"
#include "base/log.h"
#include "redis/connection.h"
#include "redis/pool.h"
#include "stream/log_tag.h"

namespace ondrel::stream {
namespace {

using namespace std::chrono_literals;
using redis::Reply;

}  // namespace

void ParseEntries(const Reply& list, Encoder encode,
                  std::vector<std::pair<EntryId, std::string>>& out) {
  if (!list.IsArray()) return;
  Fields fields;
  for (const Reply& e : list.elements) {
    if (!e.IsArray() || e.elements.size() != 2) continue;
    auto id = ParseEntryId(e.elements[0].str);
    if (!id) continue;
    fields.clear();
    const auto& fv = e.elements[1].elements;
    // A trailing name without a value is ignored: five elements give two pairs.
    for (size_t i = 0; i + 1 < fv.size(); i += 2) fields[fv[i].str] = fv[i + 1].str;
    out.emplace_back(*id, encode(e.elements[0].str, fields));
  }
}

Reader::Reader(std::string name, std::string key, Encoder encode, ReaderOptions options)
    : name_(std::move(name)), key_(std::move(key)), encode_(encode), options_(options) {}

Reader::~Reader() { Stop(); }

Error Reader::Start(std::shared_ptr<redis::Pool> pool) {
  if (thread_.joinable()) return Ok();
  auto last = pool->Call({"XREVRANGE", key_, "+", "-", "COUNT", "1"}, redis::After(5s));
  if (last.failed()) return Error::Wrap("reading the end of " + key_ + " failed", last.error());
  // An empty or missing stream leaves 0-0 here, so run reads it from its beginning.
  start_ = EntryId{};
  if (last->IsArray() && !last->elements.empty() && last->elements[0].IsArray() &&
      !last->elements[0].elements.empty()) {
    start_ = ParseEntryId(last->elements[0].elements[0].str).value_or(EntryId{});
  }
  {
    RwMutexLock l(mu_);
    base_ = start_;
  }
  addr_ = pool->addr();
  stopFd_ = NewEventFd();
  if (stopFd_ < 0) return Error::Internal("eventfd failed");
  stopping_.store(false);
  // start_, addr_ and stopFd_ are set before the thread exists, so run reads them without a lock.
  thread_ = std::thread([this] { run(); });
  return Ok();
}

void Reader::Stop() {
  if (!thread_.joinable()) return;
  stopping_.store(true);
  SignalEventFd(stopFd_);
  thread_.join();
  ::close(stopFd_);
  stopFd_ = -1;
  // Subscriptions still listed would otherwise sleep on, since the thread that appends is gone.
  WakeAll();
}

bool Reader::pause(std::chrono::milliseconds d) {
  pollfd p{stopFd_, POLLIN, 0};
  (void)::poll(&p, 1, static_cast<int>(d.count()));
  return !stopping_.load();
}

void Reader::run() {
  redis::Connection c;
  EntryId at = start_;
  bool down = false;  // a failure was logged; the recovery is logged next
  auto backoff = 100ms;
  const std::string count = std::to_string(options_.readCount);
  const std::string block = std::to_string(options_.block.count());
  std::vector<std::pair<EntryId, std::string>> got;
  std::deque<Item> batch;
  // Closing drops any reply still outstanding, so the next round cannot take an old reply for its
  // own. The waits grow 100, 200, 400, 800, 1600 and then 2000 ms until a round of reads succeeds.
  auto failed = [&](const Error& e) {
    c.Close();
    if (stopping_.load()) return;
    errors_.fetch_add(1, std::memory_order_relaxed);
    if (!down) {
      LOGF("{} Warning: reading {} failed: {} (retrying)", kLogTag, key_, e.message());
      down = true;
    }
    pause(backoff);
    backoff = std::min<std::chrono::milliseconds>(backoff * 2, 2s);
  };
  while (!stopping_.load()) {
    if (!c.IsOpen()) {
      if (Error e = c.Dial(addr_, redis::After(5s), stopFd_); e.failed()) {
        failed(e);
        continue;
      }
      // Named, so that the connection can be told apart in CLIENT LIST.
      c.Append({"CLIENT", "SETNAME", "ondrel-events-" + name_});
      if (Error e = c.Flush(redis::After(5s), stopFd_); e.failed()) {
        failed(e);
        continue;
      }
      if (auto r = c.ReadReply(redis::After(5s), stopFd_); r.failed()) {
        failed(r.error());
        continue;
      }
      connects_.fetch_add(1, std::memory_order_relaxed);
    }
    const std::string from = EntryIdText(at);
    c.Append({"XREAD", "COUNT", count, "BLOCK", block, "STREAMS", key_, from});
    // After the read, whether the entry read up to still exists: when it does not, the stream
    // was emptied, rebuilt or trimmed past it, and what the read returned may belong to another
    // stream under the same key. Redis runs it once the blocked read returned.
    const bool check = !at.Zero();
    if (check) c.Append({"XRANGE", key_, from, from});
    if (Error e = c.Flush(redis::After(5s), stopFd_); e.failed()) {
      failed(e);
      continue;
    }
    // Redis may hold this reply back for the whole block time, so the deadline adds 10 s to it: 11
    // s by default.
    auto r = c.ReadReply(redis::Clock::now() + options_.block + 10s, stopFd_);
    if (r.failed()) {
      failed(r.error());
      continue;
    }
    Result<Reply> still = Reply{};
    if (check) {
      still = c.ReadReply(redis::After(5s), stopFd_);
      if (still.failed()) {
        failed(still.error());
        continue;
      }
    }
    if (r->IsError() || (check && still->IsError())) {
      failed(Error(r->IsError() ? r->str : still->str));
      continue;
    }
    if (down) {
      LOGF("{} Reading {} again", kLogTag, key_);
      down = false;
    }
    backoff = 100ms;
    if (check && (!still->IsArray() || still->elements.empty())) {
      LOGF("{} {} no longer holds entry {}: subscribers start it again from its beginning", kLogTag,
           key_, from);
      resets_.fetch_add(1, std::memory_order_relaxed);
      reset();
      // What the read returned is dropped unused; the next round reads from 0-0 and sends no
      // XRANGE check.
      at = EntryId{};
      continue;
    }
    if (!r->IsArray()) continue;  // nothing came within the block time
    got.clear();
    for (const Reply& s : r->elements) {
      if (s.IsArray() && s.elements.size() == 2) ParseEntries(s.elements[1], encode_, got);
    }
    batch.clear();
    for (auto& [id, text] : got) {
      // Buffered ids must rise strictly, because Take finds a position by binary search.
      if (id <= at) continue;
      at = id;
      batch.push_back(Item{id, std::move(text)});
    }
    if (!batch.empty()) {
      entries_.fetch_add(batch.size(), std::memory_order_relaxed);
      append(batch);
    }
  }
}

void Reader::append(std::deque<Item>& items) {
  {
    RwMutexLock l(mu_);
    for (Item& it : items) {
      bytes_ += it.text.size() + sizeof(Item);
      items_.push_back(std::move(it));
    }
    // Dropping from the front moves base_ and first_ along, so a subscription that has just read
    // the last dropped entry can still join. With first_ = 5 and two entries dropped, base_ is the
    // id of number 6 and first_ is 7.
    while (!items_.empty() &&
           (items_.size() > options_.bufferEntries || bytes_ > options_.bufferBytes)) {
      base_ = items_.front().id;
      bytes_ -= items_.front().text.size() + sizeof(Item);
      items_.pop_front();
      ++first_;
    }
    version_.fetch_add(1, std::memory_order_acq_rel);
  }
  WakeAll();
}

void Reader::reset() {
  {
    RwMutexLock l(mu_);
    // Sequence numbers go on past the cleared entries, and the new generation makes Take return
    // kReset to subscriptions that joined before.
    first_ += items_.size();
    items_.clear();
    bytes_ = 0;
    base_ = EntryId{};
    ++gen_;
    version_.fetch_add(1, std::memory_order_acq_rel);
  }
  WakeAll();
}

Reader::Took Reader::Take(Follow& f, const std::function<bool(std::string_view)>& emit) {
  RwMutexSharedLock l(mu_);
  if (f.gen != 0 && f.gen != gen_) return Took::kReset;
  if (f.gen == 0) {
    // base_ is not in items_ but stands right before it, so everything buffered is still to come.
    if (f.pos == base_) {
      f.next = first_;
    } else {
      auto it = std::lower_bound(items_.begin(), items_.end(), f.pos,
                                 [](const Item& a, const EntryId& b) { return a.id < b; });
      if (it == items_.end() || it->id != f.pos) return Took::kDetached;
      // With first_ = 5 and buffered ids 10-0, 11-0 and 12-0, a position of 11-0 is at index 1, so
      // next becomes 7, the number of 12-0.
      f.next = first_ + static_cast<uint64_t>(it - items_.begin()) + 1;
    }
    f.gen = gen_;
  }
  if (f.next < first_) {  // what it was to read next is gone from the buffer
    f.gen = 0;
    return Took::kDetached;
  }
  bool any = false;
  for (size_t i = f.next - first_; i < items_.size(); ++i) {
    const Item& it = items_[i];
    // The entry counts as delivered before emit answers, so an emit that returns false must
    // already have taken the text: it is not offered again.
    f.pos = it.id;
    ++f.next;
    any = true;
    if (!emit(it.text)) break;
  }
  return any ? Took::kEvents : Took::kNothing;
}

void Reader::JoinAtEnd(Follow& f) {
  RwMutexSharedLock l(mu_);
  f.gen = gen_;
  f.next = first_ + items_.size();
  f.pos = items_.empty() ? base_ : items_.back().id;
}

uint64_t Reader::Generation() {
  RwMutexSharedLock l(mu_);
  return gen_;
}

Reader::Stats Reader::GetStats() {
  Stats s;
  s.entries = entries_.load(std::memory_order_relaxed);
  s.connects = connects_.load(std::memory_order_relaxed);
  s.errors = errors_.load(std::memory_order_relaxed);
  s.resets = resets_.load(std::memory_order_relaxed);
  RwMutexSharedLock l(mu_);
  s.bufferEntries = items_.size();
  s.bufferBytes = bytes_;
  return s;
}

// The node stays the caller's. It must call Unlisten before freeing the node or its Event, as
// WakeAll writes to both under waitMu_.
void Reader::Listen(WaitNode* n) {
  MutexLock l(waitMu_);
  n->prev = nullptr;
  n->next = waiters_;
  if (waiters_) waiters_->prev = n;
  waiters_ = n;
  n->linked = true;
}

void Reader::Unlisten(WaitNode* n) {
  MutexLock l(waitMu_);
  // WakeAll may have unlinked the node already; its prev and next are then stale and must not be
  // followed.
  if (!n->linked) return;
  if (n->prev) {
    n->prev->next = n->next;
  } else {
    waiters_ = n->next;
  }
  if (n->next) n->next->prev = n->prev;
  n->linked = false;
}

void Reader::WakeAll() {
  MutexLock l(waitMu_);
  for (WaitNode* n = waiters_; n;) {
    WaitNode* next = n->next;
    n->linked = false;
    n->ev->Set();
    n = next;
  }
  waiters_ = nullptr;
}

}  // namespace ondrel::stream
