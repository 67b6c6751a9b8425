// GET /metrics: the request counters and the collectors that read each component's figures at
// scrape time.

#include <chrono>
#include <string>
#include <utility>

#include "api/instance.h"
#include "api/server.h"
#include "events/meta_publisher.h"
#include "http/blocking.h"
#include "http/reply.h"
#include "http/server.h"
#include "metrics/histogram.h"
#include "metrics/process.h"
#include "metrics/requests.h"
#include "mounts/manager.h"
#include "mounts/poller.h"
#include "redis/pool.h"
#include "storage/client.h"
#include "stream/hub.h"
#include "watcher/dispatcher.h"
#include "watcher/midhash.h"
#include "watcher/watcher.h"
#include "watchers/poller.h"

namespace ondrel::api {
namespace {

using metrics::Exposition;

// A null server leaves these three families out of the scrape instead of showing zeros. All three
// figures come from one GetStats call.
void collectHTTP(Exposition& e, const http::Server* server) {
  if (server == nullptr) return;
  const http::Server::Stats s = server->GetStats();
  e.Gauge("ondrel_http_open_connections", "Open HTTP connections.",
          static_cast<double>(s.openConnections));
  e.Gauge("ondrel_http_active_requests", "Requests between their head and the end of the answer.",
          s.activeRequests);
  e.Counter("ondrel_http_refused_heads_total",
            "Requests refused before routing: malformed or too large heads.", s.badRequests);
}

// Unlike collectHTTP, this goes on without a server, since the pool's figures come from free
// functions and not from the server object.
void collectBlockingPool(Exposition& e, const http::Server* server) {
  const http::BlockingPoolStats p = http::GetBlockingPoolStats();
  const http::BlockingPoolLimits l = http::GetBlockingPoolLimits();
  // Family writes the name, type and help once, and the Sample calls that follow use the same
  // name. The exposition format wants all lines of a family in one group, so samples of another
  // family must not come between them.
  e.Family("ondrel_http_busy_responses_total", "counter",
           "503 \"server busy\" answers, by cause: too many connections, no coroutine stack, "
           "blocking pool full.");
  // Without a server an empty Stats stands in, so the "connections" and "coroutine" series are
  // present from the first scrape and do not appear only later.
  const http::Server::Stats s = server ? server->GetStats() : http::Server::Stats{};
  e.Sample("ondrel_http_busy_responses_total", {{"cause", "connections"}}, s.busyConnections);
  e.Sample("ondrel_http_busy_responses_total", {{"cause", "coroutine"}}, s.busyNoStack);
  e.Sample("ondrel_http_busy_responses_total", {{"cause", "blocking_pool"}}, p.busyReplies);
  e.Gauge("ondrel_blocking_pool_threads", "Threads of the blocking pool.",
          static_cast<double>(p.threads));
  // The limit is exported beside the current number so that the load can be worked out from the
  // scrape alone: 48 threads under a bound of 64 is 75 percent.
  e.Gauge("ondrel_blocking_pool_max_threads", "Bound of the blocking pool's threads.",
          static_cast<double>(l.threads));
  e.Gauge("ondrel_blocking_pool_running_jobs", "Jobs running on the blocking pool.",
          static_cast<double>(p.running));
  e.Gauge("ondrel_blocking_pool_queue_length", "Jobs waiting for a blocking pool thread.",
          static_cast<double>(p.queued));
  e.Counter("ondrel_blocking_pool_jobs_total", "Jobs begun by the blocking pool.", p.jobs);
  e.Counter("ondrel_blocking_pool_rejected_total", "Jobs refused past the pool's bounds.",
            p.rejected);
}

void collectRedis(Exposition& e, const redis::Pool& pool) {
  // One snapshot serves the whole function, so the families below are not read at different
  // moments.
  const redis::PoolStats s = pool.Stats();
  e.Counter("ondrel_redis_commands_total", "Commands sent to Redis.", s.commands);
  e.Family("ondrel_redis_errors_total", "counter",
           "Redis failures: calls failed as a whole (transport, timeouts) and error replies.");
  // The two kinds are separate series of one family: a call that failed as a whole counts under
  // "transport", an error reply from Redis under "reply". Their sum is the number of failures of
  // both kinds.
  e.Sample("ondrel_redis_errors_total", {{"kind", "transport"}}, s.transportErrors);
  e.Sample("ondrel_redis_errors_total", {{"kind", "reply"}}, s.replyErrors);
  e.Family("ondrel_redis_connects_total", "counter",
           "Dials of pool connections; more than the pool's connections means reconnects.");
  e.Sample("ondrel_redis_connects_total", {{"result", "ok"}}, s.connects);
  e.Sample("ondrel_redis_connects_total", {{"result", "failed"}}, s.connectFailures);
  e.Gauge("ondrel_redis_in_flight_calls", "Calls waiting for their Redis replies.",
          static_cast<double>(s.inFlight));
  e.Gauge("ondrel_redis_in_flight_commands",
          "Commands sent or queued and not answered yet (calls and asynchronous batches).",
          static_cast<double>(s.inFlightCommands));
  e.Family("ondrel_redis_connections", "gauge",
           "Pool connections by driver: claimed by an I/O thread's loop, or a connection thread.");
  e.Sample("ondrel_redis_connections", {{"kind", "loop"}}, int64_t{s.loopsClaimed});
  e.Sample("ondrel_redis_connections", {{"kind", "threaded"}}, int64_t{s.threadedConnections});
  e.Family("ondrel_redis_call_duration_seconds", "histogram",
           "Time callers waited for the replies of a call or pipeline.");
  // Filled by position: bounds, counts, sum. The pool's stats carry the three parts separately,
  // and they are put together only here for Histogram. The empty braces in the next call mean no
  // labels.
  metrics::HistogramSnapshot h{s.latencyBounds, s.latencyCounts, s.latencySum};
  e.Histogram("ondrel_redis_call_duration_seconds", {}, h);
}

void collectKeyIndex(Exposition& e, const storage::Client::IndexCounts& s) {
  // The index families appear only once the index was started, so a missing series means "not
  // started" while a trusted value of 0 means "started but not answering reads".
  if (s.started) {
    e.Gauge("ondrel_key_index_trusted", "1 while the file key index answers reads, else 0.",
            s.trusted ? 1 : 0);
    e.Gauge("ondrel_key_index_keys", "File keys held by the index.", static_cast<double>(s.keys));
    e.Gauge("ondrel_key_index_kept_value_bytes", "Bytes of record values the index keeps.",
            static_cast<double>(s.valueBytes));
    e.Counter("ondrel_key_index_builds_total", "Full builds of the index finished.", s.builds);
    e.Family("ondrel_key_index_build_seconds_total", "counter", "Time spent in finished builds.");
    // Divided by the number of finished builds this gives their mean time: 12 seconds over 3
    // builds is 4 seconds each.
    e.Sample("ondrel_key_index_build_seconds_total", {}, s.buildSeconds);
    // Read together with the next counter: 900 reads over 30 barriers means that 30 reads shared
    // one barrier on average.
    e.Counter("ondrel_key_index_barrier_reads_total", "Reads that waited for a barrier.",
              s.barrierReads);
    e.Counter("ondrel_key_index_barriers_total",
              "Barriers written (reads per barrier: the ratio of the two).", s.barriers);
    e.Gauge("ondrel_image_index_records",
            "Records held by the image identifier index (with a poster or backdrop).",
            static_cast<double>(s.imageRecords));
    e.Gauge("ondrel_image_index_stale_records",
            "Records of the image identifier index waiting to be read again.",
            static_cast<double>(s.imageDirty));
    e.Gauge("ondrel_hash_id_list_kept_ids", "Hash ids of the kept hash-id list (0: none kept).",
            static_cast<double>(s.keptIds));
    e.Gauge("ondrel_hash_id_list_kept_bytes", "Memory of the kept hash-id list.",
            static_cast<double>(s.keptIdBytes));
  }
  // Outside the check for a started index, because lookups and id lists can also be answered by a
  // walk, and those are counted without an index too.
  e.Family("ondrel_image_lookups_total", "counter",
           "Content identifier lookups, by what answered: the image index or a walk of the "
           "records.");
  e.Sample("ondrel_image_lookups_total", {{"answered_by", "index"}}, s.lookupsIndexed);
  e.Sample("ondrel_image_lookups_total", {{"answered_by", "walk"}}, s.lookupsWalked);
  e.Family("ondrel_hash_id_lists_total", "counter",
           "Lists of every hash id given, by source: the kept list or a walk of the index key.");
  e.Sample("ondrel_hash_id_lists_total", {{"source", "kept"}}, s.idListsKept);
  e.Sample("ondrel_hash_id_lists_total", {{"source", "walk"}}, s.idListsWalked);
}

// Follows an entry through its stages: notification received, entry queued, then appended or
// failed. The counters grow over time, while the two queue gauges show what is waiting at the
// moment of the scrape.
void collectPublisher(Exposition& e, const events::PublisherStats& s) {
  e.Counter("ondrel_meta_publisher_notifications_total", "Keyspace notifications received.",
            s.notifications);
  e.Counter("ondrel_meta_publisher_queued_entries_total",
            "Entries of file key notifications queued for the stream.", s.queued);
  e.Counter("ondrel_meta_publisher_appended_entries_total",
            "Entries appended to meta:events (republished ones included).", s.appended);
  e.Counter("ondrel_meta_publisher_failed_entries_total",
            "Entries not appended: their batch failed or Redis refused them.", s.appendFailures);
  e.Counter("ondrel_meta_publisher_subscription_gaps_total",
            "Times the subscription was lost (changes meanwhile are missing from the stream).",
            s.gaps);
  e.Gauge("ondrel_meta_publisher_queue_entries", "Entries waiting to be appended.",
          static_cast<double>(s.queuedEntries));
  e.Gauge("ondrel_meta_publisher_queue_bytes", "Bytes of the entries waiting to be appended.",
          static_cast<double>(s.queuedBytes));
  e.Family("ondrel_meta_publisher_lag_seconds", "histogram",
           "From a notification's arrival to the append of its batch.");
  e.Histogram("ondrel_meta_publisher_lag_seconds", {}, s.lag);
}

void collectWatchers(Exposition& e, const watchers::Poller& poller) {
  // Taken once and walked three times. A single loop writing all three figures per watcher would
  // mix the families, whose samples have to stay together.
  const std::vector<watchers::WatcherStatus> all = poller.GetWatcherStatuses();
  e.Family("ondrel_watcher_files", "gauge", "Files remembered for a watcher after its last scan.");
  for (const auto& w : all) {
    e.Sample("ondrel_watcher_files", {{"watcher", w.Config.ID}}, w.Status.FileCount);
  }
  e.Family("ondrel_watcher_active", "gauge", "1 while a watcher's scan task runs.");
  for (const auto& w : all) {
    // The flag is converted to 1 or 0, so that a sum over the watchers gives the number of active
    // ones.
    e.Sample("ondrel_watcher_active", {{"watcher", w.Config.ID}}, int64_t{w.Status.Active});
  }
  e.Family("ondrel_watcher_scanning", "gauge", "1 while a watcher's scan is under way.");
  for (const auto& w : all) {
    e.Sample("ondrel_watcher_scanning", {{"watcher", w.Config.ID}}, int64_t{w.Status.IsScanning});
  }
}

void collectScanner(Exposition& e, const watcher::Watcher& scanner) {
  // One entry per watcher and kind of scan, copied once so that the three families below describe
  // the same state.
  const std::vector<watcher::ScanStats::Entry> all = scanner.scanStats().Snapshot();
  e.Family("ondrel_watcher_scans_total", "counter",
           "Directory scans by watcher and kind (full scans belong to no watcher: \"none\").");
  for (const auto& s : all) {
    e.Sample("ondrel_watcher_scans_total", {{"watcher", s.watcher}, {"kind", s.kind}}, s.scans);
  }
  e.Family("ondrel_watcher_scan_files_total", "counter",
           "Files reported by scans, by watcher, kind and change.");
  for (const auto& s : all) {
    // Turns the three fields of an entry into three samples told apart by the "change" label. An
    // entry with 4 added, 1 changed and 0 deleted gives the values 4, 1 and 0; the zero is written
    // too.
    const std::pair<const char*, uint64_t> changes[] = {
        {"added", s.added}, {"changed", s.changed}, {"deleted", s.deleted}};
    for (const auto& [change, n] : changes) {
      e.Sample("ondrel_watcher_scan_files_total",
               {{"watcher", s.watcher}, {"kind", s.kind}, {"change", change}}, n);
    }
  }
  e.Family("ondrel_watcher_scan_duration_seconds", "histogram",
           "Duration of directory scans, by watcher and kind.");
  for (const auto& s : all) {
    e.Histogram("ondrel_watcher_scan_duration_seconds", {{"watcher", s.watcher}, {"kind", s.kind}},
                s.duration);
  }
  // Comes from a free function and not from the scanner passed in, hence no watcher label.
  const watcher::MidHashStats h = watcher::GetMidHashStats();
  e.Counter("ondrel_watcher_hashed_files_total", "Partial-content hashes computed.", h.files);
  e.Family("ondrel_watcher_hash_seconds_total", "counter",
           "Time spent computing partial-content hashes (summed over the hashing threads).");
  // Adds up the time of parallel threads, so it can grow faster than the clock: four threads
  // hashing for 2 seconds each add 8.
  e.Sample("ondrel_watcher_hash_seconds_total", {}, h.seconds);
}

// The capacity is exported with the queue length, so that a queue close to its bound can be seen
// before events are affected. An event counted as failed is not in file:events.
void collectDispatcher(Exposition& e, const watcher::Dispatcher& d) {
  const watcher::Dispatcher::Stats s = d.GetStats();
  e.Gauge("ondrel_file_events_queue_length", "File events waiting to be written.",
          static_cast<double>(s.queued));
  e.Gauge("ondrel_file_events_queue_capacity", "Bound of the file event queue.",
          static_cast<double>(s.capacity));
  e.Counter("ondrel_file_events_written_total", "File events appended to file:events.", s.written);
  e.Counter("ondrel_file_events_failed_total", "File events whose append failed (lost).", s.failed);
}

// Totals over all mounts, without a label; the figures of a single mount come from collectMounts.
void collectMountPoller(Exposition& e, const mounts::Poller& poller) {
  const mounts::Poller::Stats s = poller.GetStats();
  e.Counter("ondrel_mount_scans_total", "Polling scans of mounted paths.", s.scans);
  e.Counter("ondrel_mount_scan_failures_total", "Polling scans that failed.", s.failures);
  e.Family("ondrel_mount_scan_duration_seconds", "histogram",
           "Duration of polling scans of mounted paths.");
  e.Histogram("ondrel_mount_scan_duration_seconds", {}, s.duration);
}

void collectMounts(Exposition& e, mounts::Manager& manager) {
  Result<std::vector<mounts::MountStatus>> all = manager.ListMounts();
  // A failed listing drops only the three mount families from this scrape; the other collectors
  // still run and the request still succeeds.
  if (all.failed()) return;
  e.Family("ondrel_mount_mounted", "gauge", "1 while a mount is attached.");
  for (const auto& m : *all)
    e.Sample("ondrel_mount_mounted", {{"mount", m.ID}}, int64_t{m.Mounted});
  e.Family("ondrel_mount_polling_active", "gauge", "1 while a mount's polling task runs.");
  for (const auto& m : *all) {
    e.Sample("ondrel_mount_polling_active", {{"mount", m.ID}}, int64_t{m.PollingActive});
  }
  e.Family("ondrel_mount_last_scan_duration_seconds", "gauge",
           "Duration of a mount's last polling scan.");
  for (const auto& m : *all) {
    // Milliseconds to seconds, the unit in the metric's name. The cast comes before the division
    // to keep the fraction: 1500 gives 1.5, where an integer division would give 1.
    e.Sample("ondrel_mount_last_scan_duration_seconds", {{"mount", m.ID}},
             static_cast<double>(m.LastScanDurationMs) / 1000);
  }
}

void collectEventStream(Exposition& e, const stream::Hub& hub) {
  // Both the hub's own figures and the list of streams used by the table below come from this one
  // snapshot.
  const stream::HubStats h = hub.Stats();
  e.Gauge("ondrel_event_stream_subscribers", "Subscribers of the event stream now.",
          static_cast<double>(h.subscribers));
  e.Gauge("ondrel_event_stream_max_subscribers", "Bound of the event stream's subscribers.",
          static_cast<double>(h.maxSubscribers));
  e.Counter("ondrel_event_stream_subscriptions_total", "Subscriptions opened.", h.opened);
  e.Family("ondrel_event_stream_refused_subscriptions_total", "counter",
           "Subscriptions refused, by cause: too many subscribers (\"server busy\"), the stream "
           "not running, no served stream asked for.");
  e.Sample("ondrel_event_stream_refused_subscriptions_total", {{"cause", "busy"}}, h.refusedBusy);
  e.Sample("ondrel_event_stream_refused_subscriptions_total", {{"cause", "not_running"}},
           h.refusedNotRunning);
  e.Sample("ondrel_event_stream_refused_subscriptions_total", {{"cause", "no_stream"}},
           h.refusedNoStream);
  using Stream = stream::HubStats::Stream;
  // One per-stream metric: its name, type and help, and how to read its value from a stream's
  // stats.
  struct Column {
    const char* name;
    const char* type;
    const char* help;
    // A plain function pointer, so the lambdas in the table must not capture anything; that also
    // lets the table be constexpr.
    uint64_t (*value)(const Stream&);
  };
  // A new per-stream figure needs one more row here and no other change. The braces in
  // uint64_t{...} refuse a narrowing conversion, so a row reading a signed or floating-point field
  // does not compile.
  static constexpr Column kColumns[] = {
      {"ondrel_event_stream_delivered_entries_total", "counter",
       "Stream entries given to subscribers as events, by stream.",
       [](const Stream& s) { return uint64_t{s.delivered}; }},
      {"ondrel_event_stream_resets_total", "counter",
       "Reset events given to subscribers (their position was gone), by stream.",
       [](const Stream& s) { return uint64_t{s.resets}; }},
      {"ondrel_event_stream_catch_ups_total", "counter",
       "Reads of Redis (XRANGE) for subscribers behind the buffer, by stream.",
       [](const Stream& s) { return uint64_t{s.catchUps}; }},
      {"ondrel_event_stream_catch_up_failures_total", "counter",
       "Reads of Redis for subscribers behind the buffer that failed, by stream.",
       [](const Stream& s) { return uint64_t{s.catchUpFailures}; }},
      {"ondrel_event_stream_read_entries_total", "counter",
       "Entries the stream's reader read from Redis into its buffer.",
       [](const Stream& s) { return uint64_t{s.reader.entries}; }},
      {"ondrel_event_stream_reader_connects_total", "counter",
       "Connections the stream's reader opened (beyond the first: reconnects).",
       [](const Stream& s) { return uint64_t{s.reader.connects}; }},
      {"ondrel_event_stream_reader_errors_total", "counter",
       "Failed dials and reads of the stream's reader.",
       [](const Stream& s) { return uint64_t{s.reader.errors}; }},
      {"ondrel_event_stream_reader_resets_total", "counter",
       "Times the stream no longer held the entry its reader had read up to.",
       [](const Stream& s) { return uint64_t{s.reader.resets}; }},
      {"ondrel_event_stream_buffer_entries", "gauge", "Entries in the stream's buffer.",
       [](const Stream& s) { return uint64_t{s.reader.bufferEntries}; }},
      {"ondrel_event_stream_buffer_bytes", "gauge", "Bytes of the stream's buffer.",
       [](const Stream& s) { return uint64_t{s.reader.bufferBytes}; }},
  };
  // Columns outside and streams inside, which keeps the samples of a family together. With 2
  // streams the 10 rows give 20 samples.
  for (const Column& c : kColumns) {
    e.Family(c.name, c.type, c.help);
    for (const Stream& st : h.streams) e.Sample(c.name, {{"stream", st.name}}, c.value(st));
  }
}

}  // namespace

// Has to run after the routes are registered, because the patterns are read only here, and before
// the first countRequest, which dereferences requestMetrics_. A route added later would have an
// index past the end of routeSlots_ and be counted as unmatched.
void Server::buildMetrics() {
  // One slot per distinct pattern: the methods of a pattern registered one by one share it.
  std::vector<std::string> patterns = router_.Patterns();
  std::vector<std::string> labels;
  // routeSlots_ gets one entry per pattern in the router's order, and countRequest indexes it by
  // r.route. The patterns A, A, B give the slots 0, 0, 1 and the labels A, B. The linear search is
  // repeated for each pattern, but only while the metrics are built.
  for (const std::string& p : patterns) {
    size_t slot = 0;
    while (slot < labels.size() && labels[slot] != p) ++slot;
    if (slot == labels.size()) labels.push_back(p);
    routeSlots_.push_back(slot);
  }
  // The position of a label is its slot number, so labels must not be sorted or thinned out before
  // this. The vector is moved from and not usable afterwards.
  requestMetrics_ = std::make_unique<metrics::RequestMetrics>(std::move(labels));

  // The collectors hold this and read the members when a scrape runs, not now. A component set up
  // later is therefore picked up, and the Server has to outlive the last scrape.
  metrics_.Add([this](Exposition& e) {
    metrics::CollectProcess(e, {config_.ServiceVersion, ProcessStart()});
  });
  metrics_.Add([this](Exposition& e) {
    requestMetrics_->Collect(e);
    collectHTTP(e, listening_.load());
    collectBlockingPool(e, listening_.load());
  });
  metrics_.Add([this](Exposition& e) {
    if (!storage_) return;
    // Without a pool only the Redis families are left out; the key index figures below are still
    // written.
    if (auto pool = storage_->GetRedisClient()) collectRedis(e, *pool);
    collectKeyIndex(e, storage_->IndexStatistics());
  });
  metrics_.Add([this](Exposition& e) {
    // The pointer is loaded once, so the test and the use see the same value even if the member
    // changes in between.
    if (auto* p = metaPublisher_.load()) collectPublisher(e, p->Stats());
  });
  metrics_.Add([this](Exposition& e) {
    // Each component is tested on its own: one that was not built leaves out its families and does
    // not affect the others.
    if (watchersPoller_) collectWatchers(e, *watchersPoller_);
    if (fileWatcher_) collectScanner(e, *fileWatcher_);
    if (watcherDispatcher_) collectDispatcher(e, *watcherDispatcher_);
    if (mountsManager_) collectMounts(e, *mountsManager_);
    if (mountPoller_) collectMountPoller(e, *mountPoller_);
  });
  // The hub is built before this and goes after the registry (members in that order).
  metrics_.Add([this](Exposition& e) {
    if (eventHub_) collectEventStream(e, *eventHub_);
  });
}

// Counts one answered request under its route, method and status, with the time since `began`.
// That must come from the steady clock, which a change of the system time does not move.
void Server::countRequest(const http::Request& r, int status,
                          std::chrono::steady_clock::time_point began) {
  // A negative route means that no pattern matched. The sign is tested before the cast because -1
  // would become a huge size_t. Both a negative and a too large index go to the slot for unmatched
  // requests, so the lookup stays within routeSlots_.
  const size_t slot = r.route >= 0 && static_cast<size_t>(r.route) < routeSlots_.size()
                          ? routeSlots_[static_cast<size_t>(r.route)]
                          : requestMetrics_->Unmatched();
  requestMetrics_->Record(
      slot, r.method, status,
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - began)
          .count());
}

void Server::handleMetrics(http::ResponseWriter& w, http::Request&) {
  std::string body;
  // /proc is read and the collectors take their components' locks: not on an I/O thread.
  if (!http::RunBlockingOrReply(w, [&] { body = metrics_.Scrape(); })) return;
  // Set before WriteHeader, since the headers go out with the status. The body is complete by
  // then, so a refused scrape is not sent as a 200 with half the metrics.
  w.header().Set("Content-Type", metrics::kContentType);
  w.WriteHeader(200);
  (void)w.Write(body);
}

}  // namespace ondrel::api
