/*
 * Deletes the registration files of services that no longer refresh their heartbeat. Start
 * launches one thread that waits, then runs a pass per tick; a pass lists the services directory,
 * gets a verdict for each JSON file and unlinks the dead ones. The counters are shared with
 * callers of Stats, so they are touched only under mu_, which is held for short updates and not
 * across file access.
 */
#include "discovery/cleaner.h"

#include <errno.h>
#include <unistd.h>

#include <exception>
#include <optional>

#include "base/fileutil.h"
#include "base/log.h"
#include "base/path.h"
#include "base/stop.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "discovery/common.h"
#include "discovery/log_tag.h"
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

// The configuration is kept by reference and must outlive the cleaner. servicesDir_ is declared
// before ownPath_, so it is ready when the path is computed from it.
Cleaner::Cleaner(const config::Config& config, CleanerOptions options)
    : config_(config),
      options_(options),
      servicesDir_(config.ServicesDir()),
      ownPath_(
          internal::RegistrationPath(servicesDir_, config.ServiceName, internal::ReadHostname())) {}

// task_ is declared after the state its loop uses, so the jthread destructor requests a stop and
// joins before mu_ and stats_ go away, even when Stop was not called.
Cleaner::~Cleaner() = default;

std::unique_ptr<Cleaner> NewCleaner(const config::Config& config, CleanerOptions options) {
  return std::make_unique<Cleaner>(config, options);
}

Error Cleaner::Start() {
  // A period of zero or less would make the task spin; the caller keeps running without it.
  if (config_.CleanupIntervalMS <= 0) {
    return Error::InvalidArgument(
        fmt::format("invalid cleanup interval: {}ms", config_.CleanupIntervalMS));
  }
  LOGF("{} Starting dead service cleanup (interval: {}ms, threshold: {}ms)", kCleanerLogTag,
       config_.CleanupIntervalMS, config_.DeadServiceThresholdMS);
  task_ = std::jthread([this](std::stop_token st) { cleanupLoop(st); });
  return Ok();
}

void Cleaner::Stop() {
  if (stopped_) return;
  stopped_ = true;
  LOGF("{} Stopping dead service cleanup...", kCleanerLogTag);
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
}

CleanupStats Cleaner::Stats() const {
  ReaderLock lock(mu_);
  return stats_;
}

void Cleaner::cleanupLoop(std::stop_token st) {
  auto pass = [this] {
    // An exception leaving a thread function would terminate the process, so a failed pass is
    // logged and the next tick tries again.
    try {
      runCleanup();
    } catch (const std::exception& e) {
      LOGF("{} Warning: cleanup pass failed: {}", kCleanerLogTag, e.what());
    }
  };
  if (!SleepFor(st, options_.firstWait)) return;
  pass();
  // Created after the first pass, so that the pass's own duration does not eat into the interval
  // before the second.
  Ticker ticker(internal::PeriodFromMS(config_.CleanupIntervalMS));
  while (ticker.Wait(st)) pass();
}

void Cleaner::runCleanup() {
  {
    WriterLock lock(mu_);
    // Counted before the listing, so a pass that finds no directory or fails still shows up in the
    // statistics.
    stats_.TotalRuns++;
    stats_.LastRunTime = internal::NowRFC3339();
  }
  bool missing = false;
  Result<std::vector<internal::DirEntry>> entries = internal::ListDir(servicesDir_, missing);
  if (missing) return;
  if (entries.failed()) {
    LOGF("{} Failed to read services directory: {}", kCleanerLogTag, entries.error().message());
    WriterLock lock(mu_);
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
    // One failed deletion, including a file that something else removed first, counts as an error
    // and does not end the pass.
    if (unlink(file.c_str()) != 0) {
      LOGF("{} Failed to remove dead service file {}: {}", kCleanerLogTag, entry.name,
           fileutil::OSError("remove", file, errno).message());
      WriterLock lock(mu_);
      stats_.Errors++;
      continue;
    }
    // The age is in nanoseconds and 60e9 of them make a minute: 630 s prints as 10.5.
    LOGF("{} Removed dead service: {} (last heartbeat: {} minutes ago)", kCleanerLogTag,
         verdict.name, text::FormatFixed1(static_cast<double>(verdict.age.count()) / 60e9));
    removed++;
  }
  if (removed > 0) {
    {
      // Published in one step after the loop, so Stats shows no removals from a pass still
      // running, while its errors appear at once.
      WriterLock lock(mu_);
      stats_.ServicesRemoved += removed;
    }
    LOGF("{} Cleanup complete: removed {} dead service(s)", kCleanerLogTag, removed);
  }
}

// A file that cannot be read, or whose heartbeat is empty or malformed, is judged dead, while one
// that does not parse as a registration is kept. A valid heartbeat must be strictly older than the
// threshold: at 600000 ms an age of exactly 600 s is kept and 601 s is dead.
Cleaner::Verdict Cleaner::isServiceDead(const std::string& file, int64_t thresholdMS) const {
  // An unusable heartbeat counts as exactly the threshold old.
  const std::chrono::nanoseconds thresholdAge = internal::SaturatedMS(thresholdMS);
  const std::string base = path::Base(file);
  Result<std::string> text = fileutil::ReadFile(file);
  if (text.failed()) {
    LOGF("{} Cannot read service file {}: {} (treating as dead)", kCleanerLogTag, base,
         text.error().message());
    return {true, base, thresholdAge};
  }
  Result<ServiceInfo> info = ParseServiceInfo(*text);
  if (info.failed()) {
    LOGF("{} Skipping corrupted service file {}: {}", kCleanerLogTag, base, info.error().message());
    return {false, "", {}};
  }
  if (info->LastHeartbeat.empty()) return {true, info->Name, thresholdAge};
  std::optional<timefmt::SysTime> t = timefmt::ParseRFC3339(info->LastHeartbeat);
  if (!t) {
    LOGF("{} Invalid timestamp in service file {}: {} (treating as dead)", kCleanerLogTag, base,
         "parsing time " + text::Quote(info->LastHeartbeat) + ": not an RFC 3339 time");
    return {true, info->Name, thresholdAge};
  }
  std::chrono::nanoseconds age = internal::ElapsedSince(*t);
  return {internal::LongerThanMS(age, thresholdMS), info->Name, age};
}

}  // namespace ondrel::discovery
