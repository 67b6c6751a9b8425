#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/exposition.h"
#include "metrics/sharded.h"

namespace ondrel::metrics {

// The HTTP request counters: ondrel_http_requests_total by route, method and status class, and
// ondrel_http_request_duration_seconds by route. Labels take bounded values only: the route
// label is one of the patterns given at construction or "unmatched" (a request no route took:
// 404, 405, the redirect to a clean path), the method one of a known set or "other", the status
// its class ("2xx"). Record costs three relaxed atomic adds on the thread's own shard.
class RequestMetrics {
 public:
  explicit RequestMetrics(std::vector<std::string> routes);

  // The route slot of requests no route took.
  size_t Unmatched() const { return routes_.size() - 1; }
  void Record(size_t route, std::string_view method, int status, int64_t ns) {
    if (route >= routes_.size()) route = Unmatched();
    counters_.Add(countSlot(route, MethodIndex(method), ClassIndex(status)));
    counters_.Observe(histogramBase(route), LatencyBounds(), ns);
  }
  void Collect(Exposition& e) const;

  // The method label's values; the last is "other".
  static const std::vector<std::string_view>& Methods();
  static size_t MethodIndex(std::string_view method);
  static size_t ClassIndex(int status) {
    int c = status / 100;
    return static_cast<size_t>(c < 1 ? 0 : c > 5 ? 4 : c - 1);
  }

 private:
  static constexpr size_t kClasses = 5;
  size_t countSlot(size_t route, size_t method, size_t cls) const {
    return (route * Methods().size() + method) * kClasses + cls;
  }
  size_t histogramBase(size_t route) const {
    return routes_.size() * Methods().size() * kClasses + route * HistogramSlots(LatencyBounds());
  }

  std::vector<std::string> routes_;  // the labels, "unmatched" last
  ShardedCounters counters_;
};

}  // namespace ondrel::metrics
