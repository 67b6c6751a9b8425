// The record read of the file key index: one call that runs the barrier protocol around the
// caller's fetch of the record's keys (see KeyIndex::kReadSteps).

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "storage/key_index.h"

namespace ondrel::storage {

bool KeyIndex::ReadRecord(std::string_view prefix, SteadyTime deadline,
                          std::chrono::steady_clock::duration barrierWait, bool& synced,
                          Fetch& fetch, std::shared_ptr<const Record>* record) {
  if (!Trusted()) return false;
  // The names from the index come in byte order, each once: so does the record. Values the
  // index keeps stand for a fetch of those names.
  std::vector<std::string> names;
  std::shared_ptr<const Record> kept, fetched;
  bool keep = false;      // fetch with the times to live, to offer the values to the index
  bool keepable = false;  // the fetch found no time to live
  KeySet::Version version;
  Vouch vouch;
  if (synced) {
    // An earlier read of the operation waited for a barrier: the index holds every write
    // acknowledged before the operation began (a rebuild since then started later still).
    version = this->names(prefix, names, &kept, &keep);
    if (!kept) fetched = fetch.Read(names, keep, &keepable);
    vouch = Vouch::kEarlierBarrier;
  } else {
    // The fetch of the keys the index holds now travels while the barrier does (unless the
    // index keeps their values); its answer stands when the index holds the same keys (and
    // values) once the barrier is answered.
    Read barrier;
    if (!begin(barrier, prefix, names, &kept, &keep)) return false;
    if (!kept) fetched = fetch.Read(names, keep, &keepable);
    vouch = finish(barrier, std::min(deadline, std::chrono::steady_clock::now() + barrierWait),
                   prefix, names);
    version = barrier.version;
  }
  const StepFor& row = kReadSteps[static_cast<size_t>(vouch)];
  switch (kept ? row.kept : row.fetched) {
    case ReadStep::kAnswer:
      *record = std::move(kept);
      break;
    case ReadStep::kKeep:
      if (keep && keepable && fetched) keepAt(version, prefix, fetched);
      *record = std::move(fetched);
      break;
    case ReadStep::kFetchAgain:
      *record = fetch.Read(names, false, &keepable);
      break;
    case ReadStep::kScan:
      return false;
  }
  synced = true;
  return true;
}

void KeyIndex::lookLocked(std::string_view prefix, std::vector<std::string>& names,
                          KeySet::Version* version, std::shared_ptr<const Record>* values,
                          bool* keep) {
  // Without flush notices no values are ever kept (they went with the last subscription).
  bool worth = false;
  *values = set_.Read(prefix, names, version, &worth);
  *keep = worth && flushNotices_;
}

bool KeyIndex::begin(Read& read, std::string_view prefix, std::vector<std::string>& names,
                     std::shared_ptr<const Record>* values, bool* keep) {
  MutexLock lock(mu_);
  if (!joinLocked(read)) return false;
  read.changes = set_.changes();
  lookLocked(prefix, names, &read.version, values, keep);
  read.values = *values;
  return true;
}

KeySet::Version KeyIndex::names(std::string_view prefix, std::vector<std::string>& names,
                                std::shared_ptr<const Record>* values, bool* keep) {
  MutexLock lock(mu_);
  KeySet::Version version;
  lookLocked(prefix, names, &version, values, keep);
  return version;
}

void KeyIndex::keepAt(KeySet::Version version, std::string_view prefix,
                      const std::shared_ptr<const Record>& values) {
  MutexLock lock(mu_);
  // An unchanged version: no change of the group and no flush was applied since the values
  // were asked for, so every change after their read is still to come, and drops them.
  if (!flushNotices_ || !trusted_.load()) return;
  set_.KeepValues(prefix, version, values);
}

KeyIndex::Vouch KeyIndex::finish(Read& read, SteadyTime deadline, std::string_view prefix,
                                 std::vector<std::string>& names) {
  if (!await(read, deadline)) return Vouch::kFailed;
  // The barrier's changes were applied before it was answered; none since: nothing to look at.
  if (changesUnlocked() == read.changes) return Vouch::kSame;
  MutexLock lock(mu_);
  if (set_.changes() == read.changes) return Vouch::kSame;
  if (read.values) {
    // Kept values stand while the group keeps them: any change of it drops them.
    if (set_.Values(prefix) == read.values) return Vouch::kSame;
    names.clear();
    set_.Range(prefix, names, true);
    return Vouch::kChanged;
  }
  // Range gives the keys of one set in one order: equal vectors are equal sets.
  std::vector<std::string> now;
  set_.Range(prefix, now, true);
  if (now == names) return Vouch::kSame;
  names = std::move(now);
  return Vouch::kChanged;
}

}  // namespace ondrel::storage
