/*
 * Runs one background thread that lists the services directory, judges each JSON registration by
 * its last heartbeat and unlinks those judged dead. Start launches the thread, cleanupLoop paces
 * the passes, runCleanup carries one out and isServiceDead gives the verdict on a single file. The
 * counters are the only changing state the thread shares with callers of Stats, and mu_ is held
 * just for each update, not during file work. The Config is kept by reference and so must outlive
 * the Cleaner.
 */
#include "discovery/cleaner.h"

#include <errno.h>
#include <unistd.h>

#include <exception>
#include <mutex>
#include <optional>

#include "base/fileutil.h"
#include "base/log.h"
#include "base/path.h"
#include "base/stop.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "discovery/common.h"
#include "discovery/service.h"
#include "json/writer.h"

namespace ondrel::discovery {

void WriteJSON(json::Writer& w, const CleanupStats& stats) {
  w.BeginObject();
  if (!stats.LastRunTime.empty()) w.Field("lastRunTime", stats.LastRunTime);
  w.Field("servicesRemoved", stats.ServicesRemoved)
      .Field("totalRuns", stats.TotalRuns)
      .Field("errors", stats.Errors)
      .EndObject();
}

// ownPath_ is built from servicesDir_, so the class must keep declaring servicesDir_ first. The
// host name is read once here, which fixes the protected path for the object's lifetime.
Cleaner::Cleaner(const config::Config& config, CleanerOptions options)
    : config_(config),
      options_(options),
      servicesDir_(config.ServicesDir()),
      ownPath_(
          internal::RegistrationPath(servicesDir_, config.ServiceName, internal::ReadHostname())) {}

// Without a prior Stop, the jthread member asks its thread to stop and joins it. It is declared
// after mu_ and stats_ and so destroyed before them, which lets a last pass still use both.
Cleaner::~Cleaner() = default;

std::unique_ptr<Cleaner> NewCleaner(const config::Config& config, CleanerOptions options) {
  return std::make_unique<Cleaner>(config, options);
}

Error Cleaner::Start() {
  // A period of zero or less would make the task spin; the caller keeps running without it.
  if (config_.CleanupIntervalMS <= 0) {
    return Error(fmt::format("invalid cleanup interval: {}ms", config_.CleanupIntervalMS));
  }
  LOGF("[Cleaner] Starting dead service cleanup (interval: {}ms, threshold: {}ms)",
       config_.CleanupIntervalMS, config_.DeadServiceThresholdMS);
  task_ = std::jthread([this](std::stop_token st) { cleanupLoop(st); });
  return Ok();
}

Error Cleaner::Stop() {
  if (stopped_) return Ok();
  stopped_ = true;
  LOGF("[Cleaner] Stopping dead service cleanup...");
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
  return Ok();
}

CleanupStats Cleaner::Stats() const {
  std::shared_lock lock(mu_);
  return stats_;
}

void Cleaner::cleanupLoop(std::stop_token st) {
  // An exception leaving a thread function would end the process, so a throwing pass is logged and
  // the next one still runs.
  auto pass = [this] {
    try {
      runCleanup();
    } catch (const std::exception& e) {
      LOGF("[Cleaner] Warning: cleanup pass failed: {}", e.what());
    }
  };
  if (!SleepFor(st, options_.firstWait)) return;
  pass();
  Ticker ticker(internal::PeriodFromMS(config_.CleanupIntervalMS));
  while (ticker.Wait(st)) pass();
}

void Cleaner::runCleanup() {
  {
    // Counted before the listing, so a pass that finds no directory still adds a run, but no
    // error.
    std::unique_lock lock(mu_);
    stats_.TotalRuns++;
    stats_.LastRunTime = internal::NowRFC3339();
  }
  bool missing = false;
  Result<std::vector<internal::DirEntry>> entries = internal::ListDir(servicesDir_, missing);
  if (missing) return;
  if (entries.failed()) {
    LOGF("[Cleaner] Failed to read services directory: {}", entries.error().message());
    std::unique_lock lock(mu_);
    stats_.Errors++;
    return;
  }
  const int64_t threshold = config_.DeadServiceThresholdMS;
  int64_t removed = 0;
  for (const internal::DirEntry& entry : *entries) {
    if (entry.isDir || !internal::HasJSONExtension(entry.name)) continue;
    const std::string file = path::Join(servicesDir_, entry.name);
    // Our own heartbeat keeps this file; deleting it would race with that task.
    if (file == ownPath_) continue;
    Verdict verdict = isServiceDead(file, threshold);
    if (!verdict.dead) continue;
    if (unlink(file.c_str()) != 0) {
      LOGF("[Cleaner] Failed to remove dead service file {}: {}", entry.name,
           fileutil::OSError("remove", file, errno).message());
      std::unique_lock lock(mu_);
      stats_.Errors++;
      continue;
    }
    // The age is in nanoseconds and 60e9 of them make a minute: 90 seconds, or 9e10, prints as
    // 1.5.
    LOGF("[Cleaner] Removed dead service: {} (last heartbeat: {} minutes ago)", verdict.name,
         text::FormatFixed1(static_cast<double>(verdict.age.count()) / 60e9));
    removed++;
  }
  if (removed > 0) {
    {
      std::unique_lock lock(mu_);
      stats_.ServicesRemoved += removed;
    }
    LOGF("[Cleaner] Cleanup complete: removed {} dead service(s)", removed);
  }
}

Cleaner::Verdict Cleaner::isServiceDead(const std::string& file, int64_t thresholdMS) const {
  // An unusable heartbeat counts as exactly the threshold old.
  const std::chrono::nanoseconds thresholdAge = internal::SaturatedMS(thresholdMS);
  const std::string base = path::Base(file);
  Result<std::string> text = fileutil::ReadFile(file);
  if (text.failed()) {
    LOGF("[Cleaner] Cannot read service file {}: {} (treating as dead)", base,
         text.error().message());
    return {true, base, thresholdAge};
  }
  Result<ServiceInfo> info = ParseServiceInfo(*text);
  // A file that reads but does not parse is kept and not counted as an error, unlike an unreadable
  // one, which is judged dead above.
  if (info.failed()) {
    LOGF("[Cleaner] Skipping corrupted service file {}: {}", base, info.error().message());
    return {false, "", {}};
  }
  // A file holding just null parses to an empty record and ends here too, dead with an empty name.
  if (info->LastHeartbeat.empty()) return {true, info->Name, thresholdAge};
  std::optional<timefmt::SysTime> t = timefmt::ParseRFC3339(info->LastHeartbeat);
  if (!t) {
    LOGF("[Cleaner] Invalid timestamp in service file {}: {} (treating as dead)", base,
         "parsing time " + text::Quote(info->LastHeartbeat) + ": not an RFC 3339 time");
    return {true, info->Name, thresholdAge};
  }
  std::chrono::nanoseconds age = internal::ElapsedSince(*t);
  // The comparison is strict: with a threshold of 60000, an age of exactly 60 s is still alive. So
  // is a heartbeat in the future, whose age is negative.
  return {internal::LongerThanMS(age, thresholdMS), info->Name, age};
}

}  // namespace ondrel::discovery
