// The barriers of the file key index: readers that arrive before a barrier is written share it,
// and are woken together once it is answered (or fail together when it never will be).

#include <algorithm>
#include <memory>

#include "redis/subscriber.h"
#include "storage/key_index.h"

namespace ondrel::storage {

void KeyIndex::onBarrierSent() {
  MutexLock lock(mu_);
  // Every reader in this group arrived before the PING that follows is written.
  if (open_) stats_.barriers++;
  sent_.push_back(std::move(open_));  // leaves open_ empty: the next reader opens a group
}

void KeyIndex::onBarrier() {
  std::shared_ptr<SyncGroup> g;
  {
    MutexLock lock(mu_);
    if (sent_.empty()) return;
    g = std::move(sent_.front());
    sent_.pop_front();
  }
  // Waking the readers (a post to each one's thread) is the long part: readers of the next
  // group need not wait for it to take mu_.
  if (g) finishGroup(*g, true);
}

void KeyIndex::finishGroup(SyncGroup& g, bool ok) {
  MutexLock gl(g.mu);
  if (g.finished) return;
  g.finished = true;
  g.ok = ok;
  // A waiter that gave up leaves the group under g.mu, so each of these events is still there;
  // one that was set reads the outcome without g.mu (written before any Set).
  for (Event* w : g.waiters) w->Set();
  g.waiters.clear();
}

void KeyIndex::failAllSyncLocked() {
  if (open_) finishGroup(*open_, false);
  open_.reset();
  for (auto& g : sent_) {
    if (g) finishGroup(*g, false);
  }
  sent_.clear();
}

KeyIndex::SyncStats KeyIndex::Stats() const {
  MutexLock lock(mu_);
  SyncStats s = stats_;
  s.trusted = Trusted();
  s.keys = set_.size();
  s.valueBytes = set_.ValueBytes();
  return s;
}

bool KeyIndex::joinLocked(Read& read, bool needTrust) {
  if ((needTrust && !trusted_.load()) || !sub_) return false;
  stats_.reads++;
  if (!open_) {
    open_ = std::make_shared<SyncGroup>();
    sub_->RequestBarrier();
  }
  read.group = open_;
  MutexLock gl(read.group->mu);
  read.group->waiters.push_back(&read.done);
  return true;
}

// The outcome is read without the group's lock once the event was set: finishGroup wrote it
// before any Set, and nothing writes it afterwards.
bool KeyIndex::await(Read& read, SteadyTime deadline, bool needTrust) NO_THREAD_SAFETY_ANALYSIS {
  SyncGroup& g = *read.group;
  // Set only by finishGroup, after the outcome was written and while the group keeps the event.
  if (read.done.WaitUntil(deadline)) return g.ok && (!needTrust || trusted_.load());
  MutexLock gl(g.mu);
  std::erase(g.waiters, &read.done);  // nobody sets it any more
  return g.finished && g.ok && (!needTrust || trusted_.load());
}

bool KeyIndex::barrier(SteadyTime deadline, bool needTrust) {
  Read read;
  {
    MutexLock lock(mu_);
    if (stopped_ || !joinLocked(read, needTrust)) return false;
  }
  return await(read, deadline, needTrust);
}

bool KeyIndex::Sync(SteadyTime deadline) { return barrier(deadline, true); }

bool KeyIndex::Settle(SteadyTime deadline) { return barrier(deadline, false); }

}  // namespace ondrel::storage
