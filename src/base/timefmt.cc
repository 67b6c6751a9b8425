/*
 * Converts between clock times and text, and writes durations with unit suffixes. Formatting
 * splits a time into UTC fields with toCivil. Parsing walks the text with a Scanner and hands the
 * fields to makeTime, which checks their ranges and builds the time; text that does not match to
 * its end gives nullopt. The functions share only constant tables, so calls do not affect each
 * other.
 */
#include "base/timefmt.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <limits>

namespace ondrel::timefmt {

namespace chr = std::chrono;

namespace {

// Sunday comes first because HTTPDate indexes this with c_encoding(), where Sunday is 0.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
// Index 0 is January while calendar months count from 1, hence the "- 1" when printing and "+ 1"
// after parsing.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Civil {
  int year;
  unsigned month, day, hour, minute, second, weekday;
};

// Floors instead of truncating, so times before 1970 split correctly: one second before the epoch
// is day -1 with 86399 s left, 23:59:59 on 31 December 1969.
Civil toCivil(SysTime t) {
  auto secs = chr::floor<chr::seconds>(t);
  auto days = chr::floor<chr::days>(secs);
  chr::year_month_day ymd(days);
  chr::hh_mm_ss hms(secs - days);
  return Civil{static_cast<int>(ymd.year()),
               static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()),
               static_cast<unsigned>(hms.hours().count()),
               static_cast<unsigned>(hms.minutes().count()),
               static_cast<unsigned>(hms.seconds().count()),
               chr::weekday(days).c_encoding()};
}

// A small cursor over the text being parsed; every reader fails without moving on mismatch.
struct Scanner {
  std::string_view s;
  size_t i = 0;

  bool done() const { return i == s.size(); }
  // Case matters here, unlike in name(). `i` never passes s.size(), so substr cannot throw, and a
  // remainder shorter than `l` just compares unequal.
  bool lit(std::string_view l) {
    if (s.substr(i, l.size()) != l) return false;
    i += l.size();
    return true;
  }
  // Exactly `n` digits.
  bool fixed(size_t n, int& v) {
    if (s.size() - i < n) return false;
    int r = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      r = r * 10 + (c - '0');
    }
    // `v` and `i` change only once all digits are read, which is what lets UpTo2 retry with one
    // digit.
    v = r;
    i += n;
    return true;
  }
  // One or two digits.
  bool UpTo2(int& v) { return fixed(2, v) || fixed(1, v); }
  // A name from `names`, in any letter case; its index in `idx`.
  template <size_t N>
  bool name(const std::array<std::string_view, N>& names, int& idx) {
    // The first name that is a prefix of the rest wins, and what follows is not looked at:
    // "Sunday" matches "Sun" in kDays, and the caller's next literal then rejects it.
    for (size_t k = 0; k < N; ++k) {
      auto n = names[k];
      if (s.size() - i < n.size()) continue;
      bool eq = true;
      for (size_t j = 0; j < n.size() && eq; ++j) {
        char a = s[i + j], b = n[j];
        if (a >= 'A' && a <= 'Z') a += 32;
        if (b >= 'A' && b <= 'Z') b += 32;
        eq = a == b;
      }
      if (eq) {
        idx = static_cast<int>(k);
        i += n.size();
        return true;
      }
    }
    return false;
  }
};

// Fields are UTC once offsetSeconds is taken off: 10:00 at +02:00 (7200) becomes 08:00. Second 60
// is refused, so a leap second does not parse.
std::optional<SysTime> makeTime(int year, int month, int day, int hour, int minute, int second,
                                int64_t nanos = 0, int offsetSeconds = 0) {
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  chr::year_month_day ymd{chr::year(year), chr::month(static_cast<unsigned>(month)),
                          chr::day(static_cast<unsigned>(day))};
  // ok() knows month lengths and leap years, so 30 February fails here.
  if (day < 1 || !ymd.ok()) return std::nullopt;
  auto t = chr::sys_days(ymd) + chr::hours(hour) + chr::minutes(minute) + chr::seconds(second) -
           chr::seconds(offsetSeconds);
  // The clock counts nanoseconds in 64 bits (years 1677 to 2262); dates beyond saturate rather
  // than overflow, so a far-future timestamp reads as "far in the future".
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  // The range is tested in whole seconds, before the conversion to nanoseconds that could
  // overflow. The spare second in kMaxSeconds leaves room for `nanos`.
  int64_t secs = t.time_since_epoch().count();
  if (secs > kMaxSeconds) return SysTime::max();
  if (secs < -kMaxSeconds) return SysTime::min();
  return chr::time_point_cast<SysTime::duration>(t) +
         chr::duration_cast<SysTime::duration>(chr::nanoseconds(nanos));
}

// The fraction of a unit of `unit` nanoseconds, without trailing zeros, point included.
void appendFraction(std::string& out, uint64_t frac, int digits) {
  // Needs frac < 10^digits. Digits are filled from the right, so leading zeros survive: 50 with 3
  // digits becomes "050" and prints ".05".
  if (frac == 0) return;
  char buf[16];
  for (int k = digits - 1; k >= 0; --k) {
    buf[k] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  int n = digits;
  while (n > 0 && buf[n - 1] == '0') --n;
  out.push_back('.');
  out.append(buf, static_cast<size_t>(n));
}

}  // namespace

int64_t NowMS() {
  auto ns = chr::duration_cast<chr::nanoseconds>(chr::system_clock::now().time_since_epoch());
  return chr::floor<chr::milliseconds>(ns).count();
}

std::string RFC3339(SysTime t) {
  Civil c = toCivil(t);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

std::optional<SysTime> ParseRFC3339(std::string_view s) {
  Scanner sc{s};
  int y, mo, d, h, mi, sec;
  if (!(sc.fixed(4, y) && sc.lit("-") && sc.fixed(2, mo) && sc.lit("-") && sc.fixed(2, d) &&
        sc.lit("T") && sc.fixed(2, h) && sc.lit(":") && sc.fixed(2, mi) && sc.lit(":") &&
        sc.fixed(2, sec)))
    return std::nullopt;
  int64_t nanos = 0;
  if (sc.lit(".")) {
    size_t digits = 0;
    while (!sc.done() && s[sc.i] >= '0' && s[sc.i] <= '9') {
      // Digits past the ninth are consumed but dropped, so longer fractions are cut, not rounded.
      // Shorter ones are scaled up below: ".5" gives 5, then eight multiplications make 500000000.
      if (digits < 9) nanos = nanos * 10 + (s[sc.i] - '0');
      ++digits;
      ++sc.i;
    }
    if (digits == 0) return std::nullopt;
    for (size_t k = digits; k < 9; ++k) nanos *= 10;
  }
  int offset = 0;
  if (!sc.lit("Z")) {
    int sign;
    if (sc.lit("+")) {
      sign = 1;
    } else if (sc.lit("-")) {
      sign = -1;
    } else {
      return std::nullopt;
    }
    int oh, om;
    if (!(sc.fixed(2, oh) && sc.lit(":") && sc.fixed(2, om)) || oh > 23 || om > 59)
      return std::nullopt;
    // "-05:30" gives -19800; makeTime subtracts it, moving the time 5.5 hours later in UTC.
    offset = sign * (oh * 3600 + om * 60);
  }
  if (!sc.done()) return std::nullopt;
  return makeTime(y, mo, d, h, mi, sec, nanos, offset);
}

std::string HTTPDate(SysTime t) {
  Civil c = toCivil(t);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[c.weekday], c.day,
                     kMonths[c.month - 1], c.year, c.hour, c.minute, c.second);
}

// Tries three layouts in turn, each with a fresh Scanner because a failed attempt leaves its
// cursor partway. The weekday must be a known name but does not affect the result.
std::optional<SysTime> ParseHTTPDate(std::string_view s) {
  int wd, mon, d, y, h, mi, sec;
  {  // Sun, 06 Nov 1994 08:49:37 GMT
    Scanner sc{s};
    if (sc.name(kDays, wd) && sc.lit(", ") && sc.fixed(2, d) && sc.lit(" ") &&
        sc.name(kMonths, mon) && sc.lit(" ") && sc.fixed(4, y) && sc.lit(" ") && sc.UpTo2(h) &&
        sc.lit(":") && sc.fixed(2, mi) && sc.lit(":") && sc.fixed(2, sec) && sc.lit(" GMT") &&
        sc.done())
      return makeTime(y, mon + 1, d, h, mi, sec);
  }
  {  // Sunday, 06-Nov-94 08:49:37 GMT
    Scanner sc{s};
    // Two-digit years from 69 up fall in the 1900s, the rest in the 2000s: 94 gives 1994, 68 gives
    // 2068.
    if (sc.name(kLongDays, wd) && sc.lit(", ") && sc.fixed(2, d) && sc.lit("-") &&
        sc.name(kMonths, mon) && sc.lit("-") && sc.fixed(2, y) && sc.lit(" ") && sc.UpTo2(h) &&
        sc.lit(":") && sc.fixed(2, mi) && sc.lit(":") && sc.fixed(2, sec) && sc.lit(" GMT") &&
        sc.done())
      return makeTime(y >= 69 ? 1900 + y : 2000 + y, mon + 1, d, h, mi, sec);
  }
  {  // Sun Nov  6 08:49:37 1994
    Scanner sc{s};
    if (sc.name(kDays, wd) && sc.lit(" ") && sc.name(kMonths, mon) && sc.lit(" ")) {
      // The result is ignored because the second blank is optional: "Nov 16" has none, and the
      // cursor stays put.
      sc.lit(" ");  // a one-digit day is padded with a blank
      if (sc.UpTo2(d) && sc.lit(" ") && sc.UpTo2(h) && sc.lit(":") && sc.fixed(2, mi) &&
          sc.lit(":") && sc.fixed(2, sec) && sc.lit(" ") && sc.fixed(4, y) && sc.done())
        return makeTime(y, mon + 1, d, h, mi, sec);
    }
  }
  return std::nullopt;
}

// The largest unit that fits is chosen by magnitude: 1500000 ns prints "1.5ms", 5400 s prints
// "1h30m0s".
void AppendDuration(std::string& out, chr::nanoseconds d) {
  int64_t v = d.count();
  if (v == 0) {
    out += "0s";
    return;
  }
  if (v < 0) out.push_back('-');
  // Magnitude as unsigned so that the most negative value works too.
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  auto dec = [&out](uint64_t n) {
    // The largest 64-bit value has 20 digits, so to_chars always has room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
  };
  if (u < 1000) {
    dec(u);
    out += "ns";
  } else if (u < 1000000) {
    dec(u / 1000);
    appendFraction(out, u % 1000, 3);
    out += "\xC2\xB5s";
  } else if (u < 1000000000) {
    dec(u / 1000000);
    appendFraction(out, u % 1000000, 6);
    out += "ms";
  } else {
    uint64_t secs = u / 1000000000;
    uint64_t hours = secs / 3600, minutes = secs / 60 % 60;
    if (hours > 0) {
      dec(hours);
      out.push_back('h');
    }
    // Tests the total seconds, not `minutes`, so a full hour keeps its zero minutes: "1h0m0s".
    if (secs >= 60) {
      dec(minutes);
      out.push_back('m');
    }
    dec(secs % 60);
    appendFraction(out, u % 1000000000, 9);
    out.push_back('s');
  }
}

std::string Duration(chr::nanoseconds d) {
  std::string out;
  AppendDuration(out, d);
  return out;
}

// Rounds to the nearest millisecond, halves away from zero: 1499999 ns gives "1ms", 1500000 gives
// "2ms" and -1500000 gives "-2ms".
std::string DurationRoundMS(chr::nanoseconds d) {
  constexpr int64_t kMS = 1000000;
  int64_t v = d.count();
  int64_t r = v % kMS;
  // % takes the sign of `v`; from here `r` is the distance to the millisecond nearer zero.
  if (r < 0) r = -r;
  int64_t rounded;
  if (2 * r < kMS) {
    rounded = v >= 0 ? v - r : v + r;
  } else if (v >= 0) {
    // Rounding up past the largest value saturates, as there is nothing beyond it.
    if (__builtin_add_overflow(v, kMS - r, &rounded)) rounded = INT64_MAX;
  } else {
    if (__builtin_sub_overflow(v, kMS - r, &rounded)) rounded = INT64_MIN;
  }
  return Duration(chr::nanoseconds(rounded));
}

}  // namespace ondrel::timefmt
