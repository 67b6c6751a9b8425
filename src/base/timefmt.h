#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ondrel::timefmt {

using SysTime = std::chrono::system_clock::time_point;

// Milliseconds since the Unix epoch, rounded down.
int64_t NowMS();

// "2024-05-01T12:00:00Z": UTC, truncated to the second.
std::string RFC3339(SysTime t);
// Strict RFC 3339 reading; nullopt when malformed.
std::optional<SysTime> ParseRFC3339(std::string_view s);

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HTTPDate(SysTime t);
// The three HTTP date forms; nullopt when unparsable.
std::optional<SysTime> ParseHTTPDate(std::string_view s);

// Duration text: "0s", "999ns", "1.5µs", "1.234567ms", "1m1.5s", "1h2m3.5s".
std::string Duration(std::chrono::nanoseconds d);
void AppendDuration(std::string& out, std::chrono::nanoseconds d);
// The same after rounding to the millisecond (halves away from zero).
std::string DurationRoundMS(std::chrono::nanoseconds d);

}  // namespace ondrel::timefmt
