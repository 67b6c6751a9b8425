/*
 * Turns directory walks into file events. A full scan reports every visited file as "add" and
 * remembers nothing; a difference scan compares each file with the watcher's remembered state and
 * updates that state as events go out. Both pass files through an OrderedEmitter, which hashes
 * them on the pool if there is one and hands them to the dispatcher in walk order. Dispatch waits
 * while its queue is full, which slows the walk down too.
 */
#include "watcher/watcher.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/cores.h"
#include "base/fileutil.h"
#include "base/log.h"
#include "base/path.h"
#include "watcher/hash_pool.h"
#include "watcher/log_tag.h"
#include "watcher/ordered_emitter.h"
#include "watcher/walk.h"

namespace ondrel::watcher {
namespace {

int64_t mtimeNanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Entries whose content can be hashed: regular files and links (followed when hashed; a link
// to anything but a regular file gets no hash). Pipes, sockets and devices are never opened.
bool hashable(const struct stat& st) { return S_ISREG(st.st_mode) || S_ISLNK(st.st_mode); }

// Regular files up to this size go to the hash threads in batches: handing one alone to a
// thread and back costs more than its hash.
constexpr off_t kInlineHashMax = 32 * 1024;
// The walk does not follow links, so a link's st_size is the length of its target text and tells
// nothing about the content to hash; links are therefore never small.
bool smallFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_size <= kInlineHashMax;
}

}  // namespace

Watcher::Watcher(Dispatcher& dispatcher, std::string filesPath, unsigned hashThreads)
    : dispatcher_(dispatcher), filesPath_(std::move(filesPath)) {
  // 0 means one thread per usable core, from 1 to 16: 32 cores give 16. With a single thread no
  // pool is made and the scanning thread hashes by itself.
  if (hashThreads == 0) {
    hashThreads = static_cast<unsigned>(std::clamp(UsableCores(), 1, 16));
  }
  if (hashThreads > 1) hashPool_ = std::make_unique<HashPool>(hashThreads);
}

Watcher::~Watcher() = default;

std::function<std::future<void>(std::function<void()>)> Watcher::submitter() {
  // The empty function is what tells OrderedEmitter to hash in the calling thread.
  if (!hashPool_) return {};
  return [this](std::function<void()> fn) { return hashPool_->Submit(std::move(fn)); };
}

size_t Watcher::hashThreads() const { return hashPool_ ? hashPool_->size() : 1; }

// Room for one full batch of 64 small files per thread: 8 threads give 512. Without a pool, 1
// suffices, as each item is ready when added.
size_t Watcher::window() const { return hashPool_ ? 64 * hashPool_->size() : 1; }

int64_t Watcher::ScanDirectory(const std::string& root, std::stop_token stop) {
  int64_t count = 0;
  OrderedEmitter out(submitter(), window(),
                     [this](auto& it) { dispatcher_.Dispatch(std::move(it.event)); });
  walk(root, stop, [&](Found& f) {
    FileEvent e;
    e.Type = std::string(kEventAdd);
    e.Path = f.key;
    e.Size = f.st.st_size;
    e.Timestamp = NowMS();
    // Key and state stay empty, since this scan records nothing.
    out.Add(std::move(e), {}, {}, hashable(f.st) ? f.path : std::string(), smallFile(f.st));
    count++;
  });
  // Needed after a stop as well: files already counted may still be waiting for their hashes.
  out.Finish();
  return count;
}

DiffResult Watcher::diffScan(const std::string& root, WatcherState& state, std::stop_token stop) {
  DiffResult res;
  // The snapshot doubles as the set of keys not seen yet: every key found is taken out of it.
  FileStates unseen = state.GetAll();
  // The record is stored only when its event goes out, because the hash is filled in just before
  // that. A file still waiting for its hash is thus not yet remembered.
  OrderedEmitter out(submitter(), window(), [&](auto& it) {
    state.Set(it.key, std::move(it.state));
    dispatcher_.Dispatch(std::move(it.event));
  });
  walk(root, stop, [&](Found& f) {
    const int64_t size = f.st.st_size, mtime = mtimeNanos(f.st);
    const char* type;
    auto it = unseen.find(f.key);
    if (it == unseen.end()) {
      type = kEventAdd.data();
      res.added++;
    } else {
      // Size and mtime alone decide: a file still 10 bytes long but with a new mtime is a
      // "change", while one with both equal is skipped without being hashed. The result is taken
      // before erase invalidates `it`.
      bool same = it->second.Size == size && it->second.MtimeNano == mtime;
      unseen.erase(it);
      if (same) return;
      type = kEventChange.data();
      res.changed++;
    }
    FileEvent e;
    e.Type = type;
    e.Path = f.key;
    e.Size = size;
    e.Timestamp = NowMS();
    out.Add(std::move(e), f.key, FileState{size, mtime, {}},
            hashable(f.st) ? f.path : std::string(), smallFile(f.st));
  });
  out.Finish();
  // A stopped walk leaves files it never reached in `unseen`; reporting those as deleted would be
  // wrong, so deletions need a complete run.
  if (!stop.stop_requested()) {
    for (auto& [key, _] : unseen) {
      FileEvent e;
      e.Type = std::string(kEventDelete);
      e.Path = key;
      e.Timestamp = NowMS();
      dispatcher_.Dispatch(std::move(e));
      state.Delete(key);
      res.deleted++;
    }
  }
  // Counts what is remembered after the scan, unchanged files included, not the events sent.
  res.total = static_cast<int64_t>(state.Count());
  return res;
}

DiffResult Watcher::ScanDirectoryDiff(const std::string& root, const std::string& watcherId,
                                      std::stop_token stop) {
  WatcherState& state = states_.GetOrCreate(watcherId);
  // Taken before diffScan copies the state, so a second scan of this watcher compares against the
  // finished result of the first.
  MutexLock scan(state.ScanMutex());
  return diffScan(root, state, stop);
}

DiffResult Watcher::RescanDirectory(const std::string& root, const std::string& watcherId,
                                    std::stop_token stop) {
  WatcherState& state = states_.GetOrCreate(watcherId);
  MutexLock scan(state.ScanMutex());
  // Cleared while the scan lock is held, so no other scan refills the state in between. The
  // snapshot is then empty: every file found is an "add" and no "delete" is sent.
  states_.Clear(watcherId);
  return diffScan(root, state, stop);
}

Result<int64_t> Watcher::ScanMountPath(const std::string& given) {
  std::string p = given;
  if (given.rfind(filesPath_, 0) != 0) {
    std::string absPath = path::Abs(given), absFiles = path::Abs(filesPath_);
    if (absPath.rfind(absFiles, 0) == 0) p = absPath;
  }
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) {
    // A missing path counts as zero files, not as a failure; other stat errors go back to the
    // caller.
    if (errno == ENOENT) {
      LOGF("{} Mount path {} does not exist, skipping", kLogTag, p);
      return int64_t{0};
    }
    return fileutil::OSError("stat", p, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    LOGF("{} Mount path {} is not a directory, skipping", kLogTag, p);
    return int64_t{0};
  }
  LOGF("{} Scanning mount path: {}", kLogTag, p);
  // A full scan, so calling this twice for one path dispatches its "add" events twice.
  int64_t n = ScanDirectory(p);
  LOGF("{} Mount scan complete: {} ({} files)", kLogTag, p, n);
  return n;
}

}  // namespace ondrel::watcher
