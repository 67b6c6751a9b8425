/*
 * Appends metric families and samples as text to one string, which grows until Take moves it out.
 * Each sample line starts in head, which writes the name and labels, and then gets its value and a
 * line feed. Counter and Gauge write heading and sample together, while Histogram writes samples
 * only, so Family must be called before it.
 */
#include "metrics/exposition.h"

#include <fmt/format.h>

#include <cmath>
#include <iterator>

#include "metrics/histogram.h"

namespace ondrel::metrics {
namespace {

// Label values pass quote as true because they stand between double quotes; help text passes false
// and keeps its quotes as they are.
void AppendEscaped(std::string& out, std::string_view v, bool quote) {
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
}

}  // namespace

void AppendValue(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else if (v == std::floor(v) && std::fabs(v) < 1e15) {
    // The bound of 1e15 keeps the cast well inside int64_t, so 1000000.0 comes out as "1000000".
    fmt::format_to(std::back_inserter(out), "{}", static_cast<int64_t>(v));
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_.push_back(' ');
  AppendEscaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_.push_back(' ');
  out_ += type;
  out_.push_back('\n');
}

// Ends with the blank that precedes the value: name x, label a=1 and extra le=5 give
// x{a="1",le="5"} and a blank. Without labels there are no braces.
void Exposition::head(std::string_view name, Labels labels, Label extra) {
  out_ += name;
  if (labels.size() == 0 && extra.first.empty()) {
    out_.push_back(' ');
    return;
  }
  out_.push_back('{');
  bool first = true;
  auto one = [&](const Label& l) {
    if (!first) out_.push_back(',');
    first = false;
    out_ += l.first;
    out_ += "=\"";
    AppendEscaped(out_, l.second, true);
    out_.push_back('"');
  };
  for (const Label& l : labels) one(l);
  if (!extra.first.empty()) one(extra);
  out_ += "} ";
}

void Exposition::Sample(std::string_view name, Labels labels, double value, Label extra) {
  head(name, labels, extra);
  AppendValue(out_, value);
  out_.push_back('\n');
}

// Integers skip the conversion to double, which would round counts above 2^53.
void Exposition::Sample(std::string_view name, Labels labels, uint64_t value, Label extra) {
  head(name, labels, extra);
  fmt::format_to(std::back_inserter(out_), "{}\n", value);
}

void Exposition::Sample(std::string_view name, Labels labels, int64_t value, Label extra) {
  head(name, labels, extra);
  fmt::format_to(std::back_inserter(out_), "{}\n", value);
}

void Exposition::Histogram(std::string_view name, Labels labels, const HistogramSnapshot& h) {
  std::string n(name);
  const size_t base = n.size();
  n += "_bucket";
  uint64_t cumulative = 0;
  std::string le;
  for (size_t i = 0; i < h.counts.size(); i++) {
    // Snapshot counts are per bucket but the format wants running totals: counts 2, 0, 3 are
    // written as 2, 2, 5.
    cumulative += h.counts[i];
    le.clear();
    if (i < h.bounds.size()) {
      AppendValue(le, h.bounds[i]);
    } else {
      le = "+Inf";
    }
    // The label only views le, which is safe to reuse because the line is written before the next
    // turn clears it.
    Sample(n, labels, cumulative, {"le", le});
  }
  n.resize(base);
  n += "_sum";
  Sample(n, labels, h.sum);
  n.resize(base);
  n += "_count";
  // The total comes from the same running sum as the +Inf bucket, so the two agree within a
  // scrape.
  Sample(n, labels, cumulative);
}

void Exposition::Counter(std::string_view name, std::string_view help, uint64_t value) {
  Family(name, "counter", help);
  Sample(name, {}, value);
}

void Exposition::Gauge(std::string_view name, std::string_view help, double value) {
  Family(name, "gauge", help);
  Sample(name, {}, value);
}

}  // namespace ondrel::metrics
