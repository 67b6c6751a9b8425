#pragma once

// Helpers shared by the registration service and the cleaner; not part of the module's API.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ondrel::discovery::internal {

// The host name as the system reports it; empty when it cannot be read.
std::string ReadHostname();

// servicesDir joined (and cleaned) with "<serviceName>-<hostname>.json".
std::string RegistrationPath(const std::string& servicesDir, const std::string& serviceName,
                             const std::string& hostname);

struct DirEntry {
  std::string name;
  bool isDir = false;  // a link to a directory is not a directory
};

// The entries of `dir` in byte order of their names. `missing` is set (and an empty list
// returned) when the directory does not exist; other failures give "open <dir>: <reason>".
Result<std::vector<DirEntry>> ListDir(const std::string& dir, bool& missing);

// Whether the name's extension (from its last dot) is exactly ".json".
bool HasJSONExtension(std::string_view name);

// `ms` milliseconds, saturated to the range of nanoseconds.
std::chrono::nanoseconds SaturatedMS(int64_t ms);

// elapsed > ms milliseconds, without overflow for any ms.
inline bool LongerThanMS(std::chrono::nanoseconds elapsed, int64_t ms) {
  return elapsed > SaturatedMS(ms);
}

// A task period of `ms` milliseconds, capped so that clock arithmetic cannot overflow.
std::chrono::nanoseconds PeriodFromMS(int64_t ms);

// The current UTC time as RFC 3339 text to the second.
std::string NowRFC3339();

// Time from `since` until now, saturated to the range of nanoseconds.
std::chrono::nanoseconds ElapsedSince(std::chrono::system_clock::time_point since);

}  // namespace ondrel::discovery::internal
