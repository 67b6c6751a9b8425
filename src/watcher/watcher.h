#pragma once

// The watcher module owns the scanning of directory trees into file events (Watcher), the
// remembered files of each watcher (StateRegistry), the stream the events go to (Dispatcher)
// and the event endpoints (Handlers).

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "watcher/dispatcher.h"
#include "watcher/state.h"

namespace ondrel::watcher {

class HashPool;

// The scan function of mounts: given a mount path, the number of files reported, or the error
// of a failed status query. Bound to Watcher::ScanMountPath.
using ScanFunc = std::function<Result<int64_t>(const std::string& path)>;

// Counts of one difference scan.
struct DiffResult {
  int64_t added = 0;
  int64_t changed = 0;
  int64_t deleted = 0;
  int64_t total = 0;  // files remembered for the watcher after the scan
};

// The directory scanner. Walks are depth-first, entries in byte order, examined without
// following links; directories are entered (also hidden ones), other entries whose names begin
// with "." are skipped, everything else is reported as a file with a path key relative to the
// files directory. Hashes are computed on several threads while the events still go out in
// walk order. Named pipes, sockets and devices are reported without a hash and never opened.
//
// A scan that is asked to stop (its stop token) ends its walk early; a difference scan that
// was stopped reports no deletions.
class Watcher {
 public:
  // `hashThreads` 0: one per usable core (UsableCores, at most 16).
  Watcher(Dispatcher& dispatcher, std::string filesPath, unsigned hashThreads = 0);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Reports every file as "add"; returns the number reported. Keeps no state.
  int64_t ScanDirectory(const std::string& root, std::stop_token stop = {});
  // Compares the tree with the watcher's remembered files and reports "add", "change" (size
  // or modification time differs) and "delete". Scans of one watcher never overlap.
  DiffResult ScanDirectoryDiff(const std::string& root, const std::string& watcherId,
                               std::stop_token stop = {});
  // Empties the watcher's remembered files and runs a difference scan, as one step that no
  // other scan of the watcher overlaps, so every current file is reported as "add".
  DiffResult RescanDirectory(const std::string& root, const std::string& watcherId,
                             std::stop_token stop = {});
  // A full scan of a mounted path: 0 and no error when it does not exist or is not a
  // directory; the error of any other failed status query.
  Result<int64_t> ScanMountPath(const std::string& path);

  StateRegistry& stateRegistry() { return states_; }
  // Threads that compute hashes: the hash threads, or 1 when there are none and the scan's own
  // thread computes them.
  size_t hashThreads() const;
  const std::string& filesPath() const { return filesPath_; }

 private:
  struct Found;

  // Calls `visit` for every reported file in walk order.
  void walk(const std::string& root, std::stop_token stop,
            const std::function<void(Found&)>& visit) const;
  DiffResult diffScan(const std::string& root, WatcherState& state, std::stop_token stop);
  // Hands a job to the hash threads; empty without them.
  std::function<std::future<void>(std::function<void()>)> submitter();
  // Files in flight in one scan.
  size_t window() const;

  Dispatcher& dispatcher_;
  std::string filesPath_;
  StateRegistry states_;
  std::unique_ptr<HashPool> hashPool_;
};

}  // namespace ondrel::watcher
