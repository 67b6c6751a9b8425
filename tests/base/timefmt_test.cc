/*
 * Checks the text forms of durations and of points in time, in both directions for RFC 3339 and
 * HTTP dates. Expected instants are built from Unix seconds by a small helper, so the parsers are
 * not checked against the formatters alone. Formatting drops fractions of a second. Parsing
 * returns an empty optional for malformed text, but a valid date outside the clock's range is
 * clamped.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>

#include <chrono>

namespace ondrel::timefmt {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// The tick of the system clock differs between standard libraries, and one coarser than a
// nanosecond takes no implicit conversion, hence the cast.
SysTime At(int64_t unixSeconds, int64_t nanos = 0) {
  return SysTime(
      std::chrono::duration_cast<SysTime::duration>(seconds(unixSeconds) + nanoseconds(nanos)));
}

constexpr int64_t k19941106 = 784111777;   // 1994-11-06 08:49:37 UTC
constexpr int64_t k20240501 = 1714564800;  // 2024-05-01 12:00:00 UTC

TEST(Duration, Text) {
  // Below one second a single unit is used, the largest that leaves a non-zero whole part; from
  // there on hours, minutes and seconds are split. 3723.5 s is 3600 + 120 + 3.5, or "1h2m3.5s",
  // and zero units after the first are kept, as in "1h0m0s". INT64_MIN is listed because its
  // magnitude does not fit in int64_t.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\xC2\xB5s"},
      {1500, "1.5\xC2\xB5s"},
      {1234567, "1.234567ms"},
      {999999999, "999.999999ms"},
      {1500000000, "1.5s"},
      {60000000000, "1m0s"},
      {61500000000, "1m1.5s"},
      {3600000000000, "1h0m0s"},
      {3723500000000, "1h2m3.5s"},
      {90000000000000, "25h0m0s"},
      {1000000001, "1.000000001s"},
      {-1500, "-1.5\xC2\xB5s"},
      {-61500000000, "-1m1.5s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& [ns, want] : cases) EXPECT_EQ(Duration(nanoseconds(ns)), want) << ns;
}

TEST(Duration, RoundedToMillisecondHalvesAwayFromZero) {
  // 1234567800 ns is 1234.5678 ms, which rounds to 1235 ms. A negative value that rounds to zero
  // loses its sign. INT64_MAX would round up past the largest int64_t, so it comes back unrounded.
  const std::pair<int64_t, const char*> cases[] = {
      {1234567, "1ms"}, {1234567800, "1.235s"},   {499999, "0s"},
      {500000, "1ms"},  {125499900000, "2m5.5s"}, {-500000, "-1ms"},
      {-499999, "0s"},  {1499999, "1ms"},         {INT64_MAX, "2562047h47m16.854775807s"},
  };
  for (const auto& [ns, want] : cases) EXPECT_EQ(DurationRoundMS(nanoseconds(ns)), want) << ns;
}

TEST(RFC3339, FormatsUTCTruncatedToTheSecond) {
  EXPECT_EQ(RFC3339(At(k20240501, 999999999)), "2024-05-01T12:00:00Z");
  EXPECT_EQ(RFC3339(At(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(RFC3339(At(-1)), "1969-12-31T23:59:59Z");
  EXPECT_EQ(RFC3339(At(951782400)), "2000-02-29T00:00:00Z");
}

TEST(RFC3339, ParsesStrictForm) {
  struct Case {
    const char* in;
    int64_t secs;
    int64_t nanos;
  };
  // The offset is subtracted to get UTC: 14:00 at +02:00 is 12:00, and 11:59 on May 2 at +23:59 is
  // 12:00 on May 1.
  const Case ok[] = {
      {"2024-05-01T12:00:00Z", k20240501, 0},
      {"2024-05-01T14:00:00.75+02:00", k20240501, 750000000},
      {"2024-05-01T11:30:00-00:30", k20240501, 0},
      {"2024-05-01T12:00:00.1234567891234Z", k20240501, 123456789},  // digits past 9 ignored
      {"2000-02-29T00:00:00Z", 951782400, 0},
      {"2024-05-02T11:59:00+23:59", k20240501, 0},
  };
  for (const auto& c : ok) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in;
    EXPECT_EQ(*t, At(c.secs, c.nanos)) << c.in;
  }
  for (const char* bad :
       {"", "2024-05-01 12:00:00Z", "2024-05-01T12:00:00", "2024-05-01t12:00:00Z",
        "2024-05-01T12:00:00z", "2024-05-01T12:00:00Zx", "2024-13-01T12:00:00Z",
        "2023-02-29T12:00:00Z", "2024-04-31T12:00:00Z", "2024-05-01T24:00:00Z",
        "2024-05-01T12:60:00Z", "2024-05-01T12:00:60Z", "2024-05-01T12:00:00.Z",
        "2024-05-01T12:00:00+24:00", "2024-05-01T12:00:00+02:60", "2024-05-01T12:00:00+0200",
        "2024-5-01T12:00:00Z", "2024-05-00T12:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
}

TEST(RFC3339, YearsBeyondTheClockSaturate) {
  auto far = ParseRFC3339("9999-12-31T23:59:59Z");
  ASSERT_TRUE(far.has_value());
  // A signed 64-bit count of nanoseconds reaches only to the year 2262. The nearest limit is
  // returned instead of a failure, so a far date still compares as later than any nearer one.
  EXPECT_EQ(*far, SysTime::max());
  auto early = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(*early, SysTime::min());
}

TEST(HTTPDate, Formats) {
  EXPECT_EQ(HTTPDate(At(k19941106, 500000000)), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(HTTPDate(At(0)), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(HTTPDate, ParsesTheThreeForms) {
  // All of these mean the same instant. Letter case is ignored, and the weekday is not compared
  // with the date: "Mon" is accepted although the day was a Sunday. It must still be a real
  // weekday name, as "Xyz" below is refused.
  for (const char* in : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                         "Sun Nov  6 08:49:37 1994", "sun, 06 NOV 1994 08:49:37 GMT",
                         "Mon, 06 Nov 1994 08:49:37 GMT", "SUNDAY, 06-nov-94 08:49:37 GMT"}) {
    auto t = ParseHTTPDate(in);
    ASSERT_TRUE(t.has_value()) << in;
    EXPECT_EQ(*t, At(k19941106)) << in;
  }
  // Two-digit years are split between centuries: 30 becomes 2030, while 69 and 94 belong to the
  // 1900s.
  auto y2k = ParseHTTPDate("Tuesday, 01-Jan-30 00:00:00 GMT");
  ASSERT_TRUE(y2k.has_value());
  EXPECT_EQ(RFC3339(*y2k), "2030-01-01T00:00:00Z");
  auto y69 = ParseHTTPDate("Wednesday, 01-Jan-69 00:00:00 GMT");
  ASSERT_TRUE(y69.has_value());
  EXPECT_EQ(RFC3339(*y69), "1969-01-01T00:00:00Z");
  // A two-digit day takes the place of the padding space in "Nov  6".
  auto ansi = ParseHTTPDate("Thu Nov 16 08:49:37 1994");
  ASSERT_TRUE(ansi.has_value());
  EXPECT_EQ(RFC3339(*ansi), "1994-11-16T08:49:37Z");

  for (const char* bad : {"", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 06 Nov 1994 08:49:37",
                          "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 31 Nov 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 08:49:37 GMT ", "Xyz, 06 Nov 1994 08:49:37 GMT",
                          "1994-11-06T08:49:37Z", "Sun, 06 Nov 1994 25:49:37 GMT"}) {
    EXPECT_FALSE(ParseHTTPDate(bad).has_value()) << bad;
  }
}

TEST(NowMS, FollowsTheSystemClock) {
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  int64_t now = NowMS();
  auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  // Equality is allowed because all three readings are cut to milliseconds and often fall in the
  // same one.
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace ondrel::timefmt
