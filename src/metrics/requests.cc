/*
 * Counts requests in one flat array of sharded counters and turns its sums into metric families at
 * a scrape. The array holds a count for each route, method and status class, followed by one
 * histogram per route. Recording and Collect share the slot arithmetic, so the size set in the
 * constructor must change along with it.
 */
#include "metrics/requests.h"

#include <utility>

namespace ondrel::metrics {
namespace {

constexpr std::string_view kClassNames[] = {"1xx", "2xx", "3xx", "4xx", "5xx"};

}  // namespace

RequestMetrics::RequestMetrics(std::vector<std::string> routes)
    : routes_([&] {
        // Added before routes_ is set, so that it is the last route and counters_, initialised
        // after routes_, has room for it. Two given routes make 3 * 15 * 5 = 225 count slots ahead
        // of the histograms.
        routes.emplace_back("unmatched");
        return std::move(routes);
      }()),
      counters_(routes_.size() * (Methods().size() * kClasses + HistogramSlots(LatencyBounds()))) {}

const std::vector<std::string_view>& RequestMetrics::Methods() {
  static const std::vector<std::string_view> m{
      "GET",       "HEAD",  "POST", "PUT",  "PATCH", "DELETE", "OPTIONS", "PROPFIND",
      "PROPPATCH", "MKCOL", "COPY", "MOVE", "LOCK",  "UNLOCK", "other"};
  return m;
}

size_t RequestMetrics::MethodIndex(std::string_view method) {
  const auto& m = Methods();
  // Stops short of "other", which is the fallback. The comparison is exact, so "get" counts as
  // "other".
  for (size_t i = 0; i + 1 < m.size(); i++) {
    if (m[i] == method) return i;
  }
  return m.size() - 1;
}

void RequestMetrics::Collect(Exposition& e) const {
  const std::vector<uint64_t> sums = counters_.Sum();
  const auto& methods = Methods();
  e.Family("ondrel_http_requests_total", "counter",
           "HTTP requests answered, by route pattern, method and status class.");
  for (size_t r = 0; r < routes_.size(); r++) {
    for (size_t m = 0; m < methods.size(); m++) {
      for (size_t c = 0; c < kClasses; c++) {
        uint64_t n = sums[countSlot(r, m, c)];
        // A route has 75 combinations of method and class; leaving out those at zero keeps the
        // scrape short.
        if (n == 0) continue;
        e.Sample("ondrel_http_requests_total",
                 {{"route", routes_[r]}, {"method", methods[m]}, {"status", kClassNames[c]}}, n);
      }
    }
  }
  e.Family("ondrel_http_request_duration_seconds", "histogram",
           "Time from a request's routing to the end of its handler, by route pattern.");
  for (size_t r = 0; r < routes_.size(); r++) {
    HistogramSnapshot h = HistogramAt(sums, histogramBase(r), LatencyBounds());
    if (h.Count() == 0) continue;
    e.Histogram("ondrel_http_request_duration_seconds", {{"route", routes_[r]}}, h);
  }
}

}  // namespace ondrel::metrics
