// GET /metrics as a scraper sees it: the text checked by promtool while the service is under
// load, a real Prometheus server scraping it, and the request-log setting.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/sse_client.h"
#include "support/temp_dir.h"

namespace ondrel::testing {
namespace {

using namespace std::chrono_literals;

// The value of the sample `series` (name with its labels, as the scrape writes them); -1 when
// the scrape has no such line.
double SampleValue(const std::string& text, const std::string& series) {
  size_t pos = 0;
  while ((pos = text.find(series + " ", pos)) != std::string::npos) {
    if (pos == 0 || text[pos - 1] == '\n') return std::stod(text.substr(pos + series.size() + 1));
    pos += series.size();
  }
  return -1;
}

// The sum of the samples of `name` whose labels contain `labels`.
double SumSamples(const std::string& text, const std::string& name, const std::string& labels) {
  double sum = 0;
  size_t pos = 0;
  while ((pos = text.find("\n" + name + "{", pos)) != std::string::npos) {
    size_t end = text.find('\n', pos + 1);
    std::string line = text.substr(pos + 1, end - pos - 1);
    if (line.find(labels) != std::string::npos) sum += std::stod(line.substr(line.rfind(' ') + 1));
    pos = end;
  }
  return sum;
}

// The value of the first sample of a Prometheus query answer ("value":[<time>,"<value>"]);
// empty when it has none.
std::string QueryValue(const std::string& body) {
  size_t p = body.find("\"value\":[");
  if (p == std::string::npos) return "";
  p = body.find(",\"", p);
  if (p == std::string::npos) return "";
  size_t end = body.find('"', p + 2);
  return end == std::string::npos ? "" : body.substr(p + 2, end - p - 2);
}

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

struct Service {
  TempDir state{"ondrel-metrics-state"};
  TempDir files{"ondrel-metrics-files"};
  std::unique_ptr<Process> proc;
  int port = 0;

  explicit Service(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env{
        {"REDIS_PORT", std::to_string(RedisServer::Get().port())},
        {"ONDREL_PATH", state.path()},
        {"FILES_PATH", files.path()},
        {"TZ", "UTC"}};
    env.insert(extra.begin(), extra.end());
    proc = StartOndrelOnFreePort(env, &port);
  }
  ~Service() {
    if (proc) {
      proc->Signal(SIGTERM);
      (void)proc->Wait(20s);
    }
  }
  std::string Scrape() const {
    HttpResponse a = HttpDo(port, "GET", "/metrics");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.Header("Content-Type").value_or(""), "text/plain; version=0.0.4; charset=utf-8");
    return a.body;
  }
};

class MetricsProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& r = RedisServer::Get();
    if (!r.Running()) r.Start();
    r.FlushAll();
  }
};

// Every family the service promises, present in a scrape with the watcher and a mount defined.
const char* const kFamilies[] = {
    "ondrel_build_info",
    "ondrel_uptime_seconds",
    "process_start_time_seconds",
    "process_cpu_seconds_total",
    "process_resident_memory_bytes",
    "process_open_fds",
    "process_threads",
    "ondrel_http_requests_total",
    "ondrel_http_request_duration_seconds",
    "ondrel_http_open_connections",
    "ondrel_http_active_requests",
    "ondrel_http_busy_responses_total",
    "ondrel_blocking_pool_threads",
    "ondrel_blocking_pool_queue_length",
    "ondrel_blocking_pool_jobs_total",
    "ondrel_blocking_pool_rejected_total",
    "ondrel_redis_commands_total",
    "ondrel_redis_errors_total",
    "ondrel_redis_connects_total",
    "ondrel_redis_in_flight_calls",
    "ondrel_redis_in_flight_commands",
    "ondrel_redis_connections",
    "ondrel_redis_call_duration_seconds",
    "ondrel_key_index_trusted",
    "ondrel_key_index_keys",
    "ondrel_key_index_kept_value_bytes",
    "ondrel_key_index_builds_total",
    "ondrel_key_index_barrier_reads_total",
    "ondrel_key_index_barriers_total",
    "ondrel_image_index_records",
    "ondrel_image_index_stale_records",
    "ondrel_image_lookups_total",
    "ondrel_hash_id_list_kept_ids",
    "ondrel_hash_id_list_kept_bytes",
    "ondrel_hash_id_lists_total",
    "ondrel_event_stream_subscribers",
    "ondrel_event_stream_subscriptions_total",
    "ondrel_event_stream_refused_subscriptions_total",
    "ondrel_event_stream_delivered_entries_total",
    "ondrel_event_stream_resets_total",
    "ondrel_event_stream_catch_ups_total",
    "ondrel_event_stream_reader_connects_total",
    "ondrel_event_stream_reader_errors_total",
    "ondrel_event_stream_buffer_entries",
    "ondrel_event_stream_buffer_bytes",
    "ondrel_meta_publisher_notifications_total",
    "ondrel_meta_publisher_appended_entries_total",
    "ondrel_meta_publisher_queue_bytes",
    "ondrel_meta_publisher_subscription_gaps_total",
    "ondrel_meta_publisher_lag_seconds",
    "ondrel_watcher_files",
    "ondrel_watcher_scans_total",
    "ondrel_watcher_scan_files_total",
    "ondrel_watcher_scan_duration_seconds",
    "ondrel_watcher_hashed_files_total",
    "ondrel_watcher_hash_seconds_total",
    "ondrel_file_events_queue_length",
    "ondrel_file_events_written_total",
    "ondrel_mount_mounted",
    "ondrel_mount_scans_total",
    "ondrel_mount_scan_duration_seconds",
};

TEST_F(MetricsProcessTest, ScrapesUnderLoadPassPromtoolAndCountExactly) {
  Service s;
  ASSERT_EQ(HttpDo(s.port, "PUT", "/meta/h1", R"({"title":"one"})").status, 200);
  // Two files in the default watcher's directory, found by a difference scan of every watcher.
  std::filesystem::create_directories(s.files.path() + "/watch");
  std::ofstream(s.files.path() + "/watch/a.bin") << "alpha";
  std::ofstream(s.files.path() + "/watch/b.bin") << "beta";
  ASSERT_EQ(HttpDo(s.port, "POST", "/api/watchers/scan-all").status, 200);
  ASSERT_EQ(
      HttpDo(s.port, "POST", "/api/mounts",
             R"({"name":"m","type":"rclone","rcloneRemote":"alpha","pollingIntervalMs":5000})")
          .status,
      201);

  // Load of several kinds while scrapes are taken: reads, writes, unmatched paths, WebDAV.
  std::atomic<bool> stop{false};
  std::atomic<int> titleReads{0};
  std::vector<std::thread> load;
  for (int t = 0; t < 4; t++) {
    load.emplace_back([&, t] {
      HttpClient c(s.port, 10s);
      for (int i = 0; !stop.load(); i++) {
        switch ((t + i) % 4) {
          case 0:
            if (c.Do("GET", "/meta/h1/title").status == 200) titleReads++;
            break;
          case 1:
            c.Do("PUT", "/meta/h" + std::to_string(i % 50), R"({"title":"t"})");
            break;
          case 2:
            c.Do("GET", "/no/such/path/" + std::to_string(i));
            break;
          default:
            c.Do("PROPFIND", "/webdav/", "", {{"Depth", "1"}});
        }
      }
    });
  }
  std::this_thread::sleep_for(300ms);
  TempDir tmp("ondrel-metrics-scrape");
  for (int i = 0; i < 3; i++) {
    const std::string path = tmp.path() + "/scrape" + std::to_string(i) + ".txt";
    { std::ofstream(path) << s.Scrape(); }
    int status = -1;
    std::string out = RunCommand("promtool check metrics < " + ShellQuote(path) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    std::this_thread::sleep_for(100ms);
  }
  stop = true;
  for (auto& t : load) t.join();

  const std::string text = s.Scrape();
  for (const char* f : kFamilies) {
    EXPECT_NE(text.find(std::string("# TYPE ") + f + " "), std::string::npos) << f;
  }
  // The route label is the pattern, never the path; paths no route takes are one label.
  EXPECT_EQ(SampleValue(text, R"(ondrel_http_requests_total{route="/meta/{hash}/{key:.*}",)"
                              R"(method="GET",status="2xx"})"),
            titleReads.load());
  EXPECT_EQ(text.find("/no/such/path"), std::string::npos);
  EXPECT_GT(SampleValue(text, R"(ondrel_http_requests_total{route="unmatched",method="GET",)"
                              R"(status="4xx"})"),
            0);
  EXPECT_GT(SampleValue(text, R"(ondrel_http_requests_total{route="/webdav/*",)"
                              R"(method="PROPFIND",status="2xx"})"),
            0);
  EXPECT_GT(
      SampleValue(text, R"(ondrel_http_request_duration_seconds_count{route="/meta/{hash}"})"), 0);
  EXPECT_GT(SampleValue(text, "ondrel_redis_commands_total"), 0);
  EXPECT_EQ(SampleValue(text, "ondrel_key_index_trusted"), 1);
  EXPECT_GE(SampleValue(text, "ondrel_key_index_keys"), 50);
  EXPECT_GT(SampleValue(text, "ondrel_meta_publisher_appended_entries_total"), 0);
  EXPECT_GE(SampleValue(text, "ondrel_http_open_connections"), 1);
  EXPECT_GE(SampleValue(text, "process_open_fds"), 5);
  EXPECT_GE(SumSamples(text, "ondrel_watcher_scans_total", R"(kind="difference")"), 1);
  EXPECT_EQ(
      SumSamples(text, "ondrel_watcher_scan_files_total", R"(kind="difference",change="added")"),
      2);
  EXPECT_GE(SampleValue(text, "ondrel_watcher_hashed_files_total"), 2);
  EXPECT_GE(SampleValue(text, "ondrel_file_events_written_total"), 2);
}

// The event stream's families after a known amount of work: N subscribers, M entries written
// while they follow: each gets each entry once, and the counters say so exactly. One subscriber
// asks for a position the stream no longer holds: a read of Redis finds it gone, a reset
// follows, and that subscriber gets the entries written before it came too.
TEST_F(MetricsProcessTest, EventStreamFamiliesCountDeliveriesCatchUpsAndResets) {
  RedisServer& redis = RedisServer::Get();
  Service s;
  std::string text;
  // Each reader dials its own connection once, on its thread, soon after the start.
  ASSERT_TRUE(Eventually([&] {
    text = s.Scrape();
    return SampleValue(text, R"(ondrel_event_stream_reader_connects_total{stream="meta"})") == 1 &&
           SampleValue(text, R"(ondrel_event_stream_reader_connects_total{stream="file"})") == 1;
  })) << text;
  EXPECT_EQ(SampleValue(text, "ondrel_event_stream_subscribers"), 0);
  auto add = [&](int i) {
    redis.Cli("XADD meta:events '*' type set key file:h" + std::to_string(i) + "/title ts 1");
  };
  constexpr int kOld = 5;
  for (int i = 0; i < kOld; i++) add(i);

  constexpr int kSubscribers = 3;
  std::vector<std::unique_ptr<SseClient>> subs;
  for (int i = 0; i < kSubscribers; i++) {
    subs.push_back(std::make_unique<SseClient>(
        s.port, std::string("/api/events/stream?streams=meta") + (i == 0 ? "&since=meta-1-0" : ""),
        "", 10s));
    ASSERT_EQ(subs.back()->status(), 200);
  }
  text = s.Scrape();
  EXPECT_EQ(SampleValue(text, "ondrel_event_stream_subscribers"), kSubscribers);
  EXPECT_EQ(SampleValue(text, "ondrel_event_stream_subscriptions_total"), kSubscribers);

  constexpr int kEntries = 20;
  for (int i = 0; i < kEntries; i++) add(kOld + i);
  for (int i = 0; i < kSubscribers; i++) {
    const int want = kEntries + (i == 0 ? kOld : 0);
    int got = 0, resets = 0;
    std::string ids;
    for (auto until = std::chrono::steady_clock::now() + 20s;
         got < want && std::chrono::steady_clock::now() < until;) {
      auto e = subs[i]->Next();
      if (!e && subs[i]->ended()) break;
      if (!e || e->data.empty()) continue;
      ids += " " + e->id;
      if (e->event == "reset") {
        resets++;
      } else {
        got++;
      }
    }
    EXPECT_EQ(got, want) << "subscriber " << i << ":" << ids;
    EXPECT_EQ(resets, i == 0 ? 1 : 0) << "subscriber " << i << ":" << ids;
  }
  text = s.Scrape();
  EXPECT_EQ(SampleValue(text, R"(ondrel_event_stream_delivered_entries_total{stream="meta"})"),
            kSubscribers * kEntries + kOld);
  EXPECT_EQ(SampleValue(text, R"(ondrel_event_stream_delivered_entries_total{stream="file"})"), 0);
  EXPECT_GE(SampleValue(text, R"(ondrel_event_stream_catch_ups_total{stream="meta"})"), 1);
  EXPECT_EQ(SampleValue(text, R"(ondrel_event_stream_catch_up_failures_total{stream="meta"})"), 0);
  EXPECT_EQ(SampleValue(text, R"(ondrel_event_stream_resets_total{stream="meta"})"), 1);
  EXPECT_EQ(SampleValue(text, R"(ondrel_event_stream_reader_resets_total{stream="meta"})"), 0);
  EXPECT_EQ(SampleValue(text, R"(ondrel_event_stream_read_entries_total{stream="meta"})"),
            kOld + kEntries);
  EXPECT_EQ(SampleValue(text, R"(ondrel_event_stream_buffer_entries{stream="meta"})"),
            kOld + kEntries);
  EXPECT_GT(SampleValue(text, R"(ondrel_event_stream_buffer_bytes{stream="meta"})"), 0);
  EXPECT_EQ(SampleValue(text, R"(ondrel_event_stream_reader_errors_total{stream="meta"})"), 0);
  EXPECT_EQ(SumSamples(text, "ondrel_event_stream_refused_subscriptions_total", "cause="), 0);
  {
    TempDir tmp("ondrel-metrics-stream");
    const std::string path = tmp.path() + "/scrape.txt";
    { std::ofstream(path) << text; }
    int status = -1;
    std::string out = RunCommand("promtool check metrics < " + ShellQuote(path) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
  }

  // Gone subscribers leave the gauge once the service notices their connections closed.
  subs.clear();
  EXPECT_TRUE(
      Eventually([&] { return SampleValue(s.Scrape(), "ondrel_event_stream_subscribers") == 0; }));
}

// The indexes beside the key index: a record with a poster enters the image index, a lookup
// through /file/{cid} is answered by it, and a second listing of every hash id is served from
// the kept list.
TEST_F(MetricsProcessTest, IndexFamiliesFollowRecordsLookupsAndListings) {
  Service s;
  ASSERT_TRUE(Eventually([&] { return SampleValue(s.Scrape(), "ondrel_key_index_trusted") == 1; }));
  const std::string index = R"(ondrel_image_lookups_total{answered_by="index"})";
  const std::string walk = R"(ondrel_image_lookups_total{answered_by="walk"})";
  const std::string kept = R"(ondrel_hash_id_lists_total{source="kept"})";
  const std::string walked = R"(ondrel_hash_id_lists_total{source="walk"})";
  std::string text = s.Scrape();
  EXPECT_EQ(SampleValue(text, "ondrel_image_index_records"), 0);
  EXPECT_EQ(SampleValue(text, index), 0);
  EXPECT_EQ(SampleValue(text, walk), 0);

  std::ofstream(s.files.path() + "/a.jpg") << "image";
  ASSERT_EQ(HttpDo(s.port, "PUT", "/meta/h1", R"({"poster":"cid1","posterPath":"/a.jpg"})").status,
            200);
  ASSERT_TRUE(
      Eventually([&] { return SampleValue(s.Scrape(), "ondrel_image_index_records") == 1; }));
  EXPECT_EQ(HttpDo(s.port, "GET", "/file/cid1").status, 200);
  EXPECT_EQ(HttpDo(s.port, "GET", "/file/cid-unknown").status, 404);
  text = s.Scrape();
  EXPECT_EQ(SampleValue(text, index), 2);
  EXPECT_EQ(SampleValue(text, walk), 0);
  EXPECT_EQ(SampleValue(text, "ondrel_image_index_stale_records"), 0);

  const double keptBefore = SampleValue(text, kept);
  const double walkedBefore = SampleValue(text, walked);
  ASSERT_EQ(HttpDo(s.port, "GET", "/meta").status, 200);
  ASSERT_EQ(HttpDo(s.port, "GET", "/meta").status, 200);
  text = s.Scrape();
  EXPECT_EQ(SampleValue(text, kept) + SampleValue(text, walked), keptBefore + walkedBefore + 2);
  EXPECT_GE(SampleValue(text, kept), keptBefore + 1);
  EXPECT_EQ(SampleValue(text, "ondrel_hash_id_list_kept_ids"), 1);
  EXPECT_GT(SampleValue(text, "ondrel_hash_id_list_kept_bytes"), 0);
}

// Prometheus itself, on a free port with its own configuration and storage, scrapes the
// service every second; its query API then reports the request counter the test moved.
TEST_F(MetricsProcessTest, PrometheusScrapesTheService) {
  Service s;
  TempDir dir("ondrel-metrics-prometheus");
  {
    std::ofstream(dir.path() + "/prometheus.yml")
        << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
        << "scrape_configs:\n  - job_name: ondrel\n    static_configs:\n"
        << "      - targets: ['127.0.0.1:" << s.port << "']\n";
  }
  std::string binary = RunCommand("command -v prometheus");
  while (!binary.empty() && binary.back() == '\n') binary.pop_back();
  ASSERT_FALSE(binary.empty()) << "prometheus is not installed (scripts/deps test)";
  std::unique_ptr<Process> prom;
  int promPort = 0;
  for (int attempt = 0; attempt < 3 && !prom; attempt++) {
    promPort = FreePort();
    auto p = std::make_unique<Process>(
        std::vector<std::string>{binary, "--config.file=" + dir.path() + "/prometheus.yml",
                                 "--storage.tsdb.path=" + dir.path() + "/data",
                                 "--web.listen-address=127.0.0.1:" + std::to_string(promPort)},
        std::map<std::string, std::string>{});
    if (p->WaitForLog("Server is ready to receive web requests", 30s)) prom = std::move(p);
  }
  ASSERT_TRUE(prom) << "prometheus did not start";

  // Once Prometheus has scraped the service, the counter is moved.
  bool up = false;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !up && std::chrono::steady_clock::now() < until;) {
    up = QueryValue(HttpDo(promPort, "GET", "/api/v1/query?query=up").body) == "1";
    if (!up) std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(up) << "prometheus never scraped the service";
  constexpr int kRequests = 7;
  for (int i = 0; i < kRequests; i++) ASSERT_EQ(HttpDo(s.port, "GET", "/status").status, 200);

  // The value Prometheus has for the counter, once a scrape after the requests came in.
  const std::string query =
      "/api/v1/query?query=ondrel_http_requests_total%7Broute%3D%22%2Fstatus%22%2C"
      "method%3D%22GET%22%2Cstatus%3D%222xx%22%7D";
  std::string last;
  auto until = std::chrono::steady_clock::now() + 30s;
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() < until) {
    HttpResponse a = HttpDo(promPort, "GET", query);
    last = a.body;
    if (a.status == 200 && QueryValue(last) == std::to_string(kRequests)) {
      seen = true;
      EXPECT_NE(last.find(R"("job":"ondrel")"), std::string::npos) << last;
    } else {
      std::this_thread::sleep_for(250ms);
    }
  }
  EXPECT_TRUE(seen) << last;
  // The scrapes since went well too.
  EXPECT_EQ(QueryValue(HttpDo(promPort, "GET", "/api/v1/query?query=up").body), "1");

  prom->Signal(SIGTERM);
  EXPECT_TRUE(prom->Wait(20s).has_value());
}

// The request log: one line a request by default, one in N with REQUEST_LOG_EVERY=N, none with
// 0; the request counter counts every request in each case.
TEST_F(MetricsProcessTest, RequestLogSetting) {
  constexpr int kRequests = 100;
  struct Case {
    const char* every;  // nullptr: unset
    int minLines, maxLines;
  };
  // One in N is kept by each I/O thread (each logs its first request): at most one extra line
  // for each of them (never more than 8).
  const Case cases[] = {{nullptr, kRequests, kRequests}, {"0", 0, 0}, {"10", 10, 10 + 8}};
  for (const Case& c : cases) {
    std::map<std::string, std::string> env;
    if (c.every) env["REQUEST_LOG_EVERY"] = c.every;
    Service s(env);
    for (int i = 0; i < kRequests; i++) {
      HttpClient client(s.port, 10s);  // new connections spread over the I/O threads
      ASSERT_EQ(client.Do("GET", "/health").status, 200);
    }
    const std::string text = s.Scrape();
    EXPECT_EQ(SampleValue(text, R"(ondrel_http_requests_total{route="/health",method="GET",)"
                                R"(status="2xx"})"),
              kRequests);
    s.proc->Signal(SIGTERM);
    ASSERT_TRUE(s.proc->Wait(20s).has_value());
    const std::string log = s.proc->Stderr();
    int lines = 0;
    for (size_t p = 0; (p = log.find("[API] GET /health ", p)) != std::string::npos; p++) lines++;
    EXPECT_GE(lines, c.minLines) << (c.every ? c.every : "unset");
    EXPECT_LE(lines, c.maxLines) << (c.every ? c.every : "unset");
    // The scrape is a request too, logged as any other.
    if (c.every == nullptr) {
      EXPECT_NE(log.find("[API] GET /metrics "), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace ondrel::testing
