#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "base/component.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "base/wait.h"
#include "config/config.h"

namespace ondrel::json {
class Writer;
}

namespace ondrel::discovery {

// Counters of the dead-service cleaner since it was created; never reset.
struct CleanupStats {
  std::string LastRunTime;  // start of the latest pass, RFC 3339 UTC; empty before the first
  int64_t ServicesRemoved = 0;
  int64_t TotalRuns = 0;
  int64_t Errors = 0;  // failed listings (a missing directory aside) and failed deletions

  friend bool operator==(const CleanupStats&, const CleanupStats&) = default;
};

// lastRunTime (left out while empty), servicesRemoved, totalRuns, errors.
void WriteJSON(json::Writer& w, const CleanupStats& stats);

struct CleanerOptions {
  // Wait between Start and the first pass.
  std::chrono::milliseconds firstWait = std::chrono::seconds(30);
};

// Deletes registrations in the services directory whose heartbeat is older than
// DeadServiceThresholdMS, never this instance's own file: a first pass after
// options.firstWait, then one every CleanupIntervalMS. One task runs all passes.
class Cleaner : public Component {
 public:
  // Computes the paths (reading the host name); touches no file.
  explicit Cleaner(const config::Config& config, CleanerOptions options = {});
  ~Cleaner() override;
  Cleaner(const Cleaner&) = delete;
  Cleaner& operator=(const Cleaner&) = delete;

  // Starts the cleanup task. Fails only with "invalid cleanup interval: <n>ms" for an interval
  // of zero or less (invalid argument); no task runs then.
  Error Start() override;
  // Ends the task and waits for it, letting a pass in progress finish. Later calls do nothing.
  void Stop() override;
  // A copy of the counters. A pass may be seen half done.
  CleanupStats Stats() const EXCLUDES(mu_);

  // This instance's registration path, which no pass deletes.
  const std::string& OwnFilePath() const { return ownPath_; }

 private:
  struct Verdict {
    bool dead = false;
    std::string name;
    std::chrono::nanoseconds age{0};
  };

  void cleanupLoop(std::stop_token st);
  void runCleanup() EXCLUDES(mu_);
  Verdict isServiceDead(const std::string& path, int64_t thresholdMS) const;

  const config::Config& config_;
  const CleanerOptions options_;
  const std::string servicesDir_;
  const std::string ownPath_;

  mutable SharedMutex mu_;
  CleanupStats stats_ GUARDED_BY(mu_);
  std::jthread task_;
  bool stopped_ = false;
};

std::unique_ptr<Cleaner> NewCleaner(const config::Config& config, CleanerOptions options = {});

}  // namespace ondrel::discovery
