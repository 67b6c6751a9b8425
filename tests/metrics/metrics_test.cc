/*
 * Checks the metrics from counting to the scraped text: value formatting, histogram buckets,
 * counters spread over shards, request labels, the collector registry and the figures of the
 * process. Most tests record some values, let a collector write them into an Exposition and
 * compare its text, whole or through SampleValue. The sharded counters are instead summed
 * directly, both during and after concurrent additions.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "metrics/exposition.h"
#include "metrics/histogram.h"
#include "metrics/process.h"
#include "metrics/registry.h"
#include "metrics/requests.h"
#include "metrics/sharded.h"

namespace ondrel::metrics {
namespace {

// The value of the sample line that begins with `series` followed by a blank; -1 when none.
double SampleValue(const std::string& text, const std::string& series) {
  // HELP and TYPE lines also hold the name followed by a blank, so a hit counts just at the start
  // of a line; otherwise the search goes on behind it.
  size_t pos = 0;
  while ((pos = text.find(series + " ", pos)) != std::string::npos) {
    if (pos == 0 || text[pos - 1] == '\n') {
      // The rest of the whole text is passed on, as std::stod stops at the line feed after the
      // number.
      return std::stod(text.substr(pos + series.size() + 1));
    }
    pos += series.size();
  }
  return -1;
}

TEST(ExpositionTest, FamiliesSamplesAndEscaping) {
  Exposition e;
  // Help text has its backslash and line feed escaped; label values, being quoted, need the double
  // quote escaped as well.
  e.Family("x_total", "counter", "Help with \\ and\nline.");
  e.Sample("x_total", {{"a", "q\"uote"}, {"b", "back\\slash\nnl"}}, uint64_t{3});
  e.Sample("x_total", {}, 2.5);
  e.Gauge("g", "A gauge.", 1e20);
  EXPECT_EQ(e.text(),
            "# HELP x_total Help with \\\\ and\\nline.\n"
            "# TYPE x_total counter\n"
            "x_total{a=\"q\\\"uote\",b=\"back\\\\slash\\nnl\"} 3\n"
            "x_total 2.5\n"
            "# HELP g A gauge.\n# TYPE g gauge\ng 1e+20\n");
}

TEST(ExpositionTest, ValuesAsTheFormatWritesThem) {
  // Whole numbers are written without a decimal point, and infinities carry an explicit sign.
  const std::pair<double, const char*> cases[] = {
      {0, "0"}, {42, "42"}, {-3, "-3"}, {0.25, "0.25"}, {1.0 / 0.0, "+Inf"}, {-1.0 / 0.0, "-Inf"},
  };
  for (const auto& [v, want] : cases) {
    std::string out;
    AppendValue(out, v);
    EXPECT_EQ(out, want) << v;
  }
  std::string nan;
  AppendValue(nan, 0.0 / 0.0);
  EXPECT_EQ(nan, "NaN");
}

TEST(HistogramTest, BucketsAreInclusiveAndCumulativeInTheText) {
  BucketBounds b{0.001, 0.01};
  // A value on a bound belongs to that bound's bucket (le is "less than or equal").
  EXPECT_EQ(b.Index(0), 0u);
  // Bounds are given in seconds but looked up in nanoseconds: 0.001 is 1,000,000 ns. Values past
  // the last bound get index 2, the overflow bucket.
  EXPECT_EQ(b.Index(1'000'000), 0u);
  EXPECT_EQ(b.Index(1'000'001), 1u);
  EXPECT_EQ(b.Index(10'000'000), 1u);
  EXPECT_EQ(b.Index(10'000'001), 2u);

  // The first bucket takes 0.5 ms, 1 ms and the negative value, 3 in all; 5 ms raises the next
  // line to 4 and 3 s brings +Inf to 5. The sum is 0.0005 + 0.001 + 0.005 + 3 + 0 = 3.0065.
  Histogram h(b);
  h.ObserveNs(500'000);
  h.ObserveNs(1'000'000);
  h.ObserveNs(5'000'000);
  h.Observe(3.0);
  h.ObserveNs(-5);  // a clock going back counts as zero
  Exposition e;
  e.Histogram("d_seconds", {{"route", "/x"}}, h.Snapshot());
  EXPECT_EQ(e.text(),
            "d_seconds_bucket{route=\"/x\",le=\"0.001\"} 3\n"
            "d_seconds_bucket{route=\"/x\",le=\"0.01\"} 4\n"
            "d_seconds_bucket{route=\"/x\",le=\"+Inf\"} 5\n"
            "d_seconds_sum{route=\"/x\"} 3.0065\n"
            "d_seconds_count{route=\"/x\"} 5\n");
}

TEST(ShardedCountersTest, AdditionsOfManyThreadsAllCount) {
  // More threads than shards, so that some share one.
  constexpr int kThreads = ShardedCounters::kShards + 8;
  constexpr int kEach = 20000;
  // Slots 0 to 2 are plain counters and the histogram's slots begin at 3, the offset that Observe
  // and HistogramAt must both be given.
  ShardedCounters c(3 + HistogramSlots(LatencyBounds()));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < kEach; i++) {
        c.Add(0);
        // Even threads add to slot 1 and odd ones to slot 2, so the two are checked as a sum.
        c.Add(1 + t % 2, 2);
        c.Observe(3, LatencyBounds(), 1000);
      }
    });
  }
  // Scrapes while the threads count: never more than the final figures, never a torn value.
  for (int i = 0; i < 50; i++) EXPECT_LE(c.Sum()[0], uint64_t{kThreads} * kEach);
  // The exact figures hold only after all threads have been joined.
  for (auto& t : threads) t.join();
  std::vector<uint64_t> s = c.Sum();
  EXPECT_EQ(s[0], uint64_t{kThreads} * kEach);
  EXPECT_EQ(s[1] + s[2], uint64_t{kThreads} * kEach * 2);
  HistogramSnapshot h = HistogramAt(s, 3, LatencyBounds());
  EXPECT_EQ(h.Count(), uint64_t{kThreads} * kEach);
  EXPECT_EQ(h.counts[0], uint64_t{kThreads} * kEach);  // 1 µs: the first bucket
  // Each observation of 1000 ns adds 1e-6 s; the tolerance allows for floating-point rounding.
  EXPECT_NEAR(h.sum, kThreads * kEach * 1e-6, 1e-9);
}

TEST(RequestMetricsTest, LabelsAreBounded) {
  // Record takes a route by its position in this list; an index outside it is counted as
  // unmatched.
  RequestMetrics m({"/meta/{hash}", "/webdav/*"});
  // Taking 2 ms, this request misses the 0.001 bucket and lands in the 0.0025 one, so the
  // cumulative counts checked below are 2 and then 3.
  m.Record(0, "GET", 200, 2'000'000);
  m.Record(0, "GET", 204, 1'000);
  m.Record(0, "PUT", 400, 1'000);
  m.Record(1, "BREW", 599, 1'000);  // an unknown method: "other"; past 5xx: 5xx
  m.Record(m.Unmatched(), "GET", 404, 1'000);
  m.Record(99, "GET", 0, 1'000);  // no such route: unmatched; no status: 1xx
  Exposition e;
  m.Collect(e);
  const std::string& t = e.text();
  // 200 and 204 fall into one status class and so share a series.
  EXPECT_EQ(SampleValue(t,
                        "ondrel_http_requests_total{route=\"/meta/{hash}\",method=\"GET\","
                        "status=\"2xx\"}"),
            2);
  EXPECT_EQ(SampleValue(t,
                        "ondrel_http_requests_total{route=\"/meta/{hash}\",method=\"PUT\","
                        "status=\"4xx\"}"),
            1);
  EXPECT_EQ(SampleValue(t,
                        "ondrel_http_requests_total{route=\"/webdav/*\",method=\"other\","
                        "status=\"5xx\"}"),
            1);
  EXPECT_EQ(SampleValue(t,
                        "ondrel_http_requests_total{route=\"unmatched\",method=\"GET\","
                        "status=\"4xx\"}"),
            1);
  EXPECT_EQ(SampleValue(t,
                        "ondrel_http_requests_total{route=\"unmatched\",method=\"GET\","
                        "status=\"1xx\"}"),
            1);
  EXPECT_EQ(t.find("BREW"), std::string::npos);
  // The duration series has no method or status label, so the PUT request is counted along with
  // the two GETs.
  EXPECT_EQ(SampleValue(t, "ondrel_http_request_duration_seconds_count{route=\"/meta/{hash}\"}"),
            3);
  EXPECT_EQ(SampleValue(t,
                        "ondrel_http_request_duration_seconds_bucket{route=\"/meta/{hash}\","
                        "le=\"0.001\"}"),
            2);
  EXPECT_EQ(SampleValue(t,
                        "ondrel_http_request_duration_seconds_bucket{route=\"/meta/{hash}\","
                        "le=\"0.0025\"}"),
            3);
  // Series never seen are not written; each family is announced once.
  EXPECT_EQ(t.find("method=\"DELETE\""), std::string::npos);
  // The first and the last occurrence being the same place proves that there is just one.
  EXPECT_EQ(t.find("# TYPE ondrel_http_requests_total"),
            t.rfind("# TYPE ondrel_http_requests_total"));
}

TEST(RegistryTest, CollectorsRunInOrderAndGoWhenRemoved) {
  Registry r;
  auto a = r.Add([](Exposition& e) { e.Gauge("a", "A.", 1); });
  r.Add([](Exposition& e) { e.Gauge("b", "B.", 2); });
  std::string s = r.Scrape();
  // The leading line feed ties the match to a sample line, and the positions show that collectors
  // run in the order they were added.
  EXPECT_LT(s.find("\na 1\n"), s.find("\nb 2\n"));
  r.Remove(a);
  r.Remove(12345);  // unknown: ignored
  s = r.Scrape();
  EXPECT_EQ(s.find("\na 1\n"), std::string::npos);
  EXPECT_NE(s.find("\nb 2\n"), std::string::npos);
}

TEST(ProcessTest, FiguresOfThisProcess) {
  Exposition e;
  // The start time is set five seconds back, which gives the uptime check a known lower limit.
  CollectProcess(e, {"9.8.7", std::chrono::steady_clock::now() - std::chrono::seconds(5)});
  const std::string& t = e.text();
  EXPECT_EQ(SampleValue(t, "ondrel_build_info{version=\"9.8.7\"}"), 1);
  EXPECT_GE(SampleValue(t, "ondrel_uptime_seconds"), 5);
  EXPECT_GT(SampleValue(t, "process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(SampleValue(t, "process_threads"), 1);
  // The descriptor opened to count them is not counted: a new one shows as one more.
  const double fds = SampleValue(t, "process_open_fds");
  // Expects at least the three standard streams to be open; the dup below also relies on
  // descriptor 0.
  EXPECT_GE(fds, 3);
  int fd = ::dup(0);
  Exposition again;
  CollectProcess(again, {"x", std::chrono::steady_clock::now()});
  // Nothing else in the process may open or close a descriptor between the two collections, or the
  // difference would not be exactly one.
  EXPECT_EQ(SampleValue(again.text(), "process_open_fds"), fds + 1);
  ::close(fd);
  // The start time is in seconds since the Unix epoch; a value counted from boot would fall far
  // below this limit.
  EXPECT_GT(SampleValue(t, "process_start_time_seconds"), 1.6e9);
}

}  // namespace
}  // namespace ondrel::metrics
