#pragma once

// The metrics module owns what the service tells a metrics scraper: the text exposition format
// (this file), counters sharded by thread for the request path, fixed-bucket histograms, the
// registry of collectors that a scrape runs, the process's own figures and the HTTP request
// counters.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace ondrel::metrics {

struct HistogramSnapshot;

using Label = std::pair<std::string_view, std::string_view>;
using Labels = std::initializer_list<Label>;

// Builds one scrape in the text format (version 0.0.4): each family is announced once by
// Family, its samples follow. Label values are escaped (backslash, double quote, line feed);
// names are the caller's constants.
class Exposition {
 public:
  // "# HELP name help" and "# TYPE name type" (type: counter, gauge, histogram).
  void Family(std::string_view name, std::string_view type, std::string_view help);
  // One sample line. `extra` is one more label after `labels` (empty name: none).
  void Sample(std::string_view name, Labels labels, double value, Label extra = {});
  void Sample(std::string_view name, Labels labels, uint64_t value, Label extra = {});
  void Sample(std::string_view name, Labels labels, int64_t value, Label extra = {});
  // The _bucket (cumulative, with le), _sum and _count lines of one histogram.
  void Histogram(std::string_view name, Labels labels, const HistogramSnapshot& h);

  // A family with one sample without labels.
  void Counter(std::string_view name, std::string_view help, uint64_t value);
  void Gauge(std::string_view name, std::string_view help, double value);

  const std::string& text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void head(std::string_view name, Labels labels, Label extra);

  std::string out_;
};

// The number as the format writes it: integers without a fraction, "+Inf", "-Inf", "NaN".
void AppendValue(std::string& out, double v);

}  // namespace ondrel::metrics
