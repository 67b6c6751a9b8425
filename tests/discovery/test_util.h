/*
 * Builds the inputs of discovery tests and examines what they leave behind. Stamp supplies the
 * heartbeat text that Registration embeds, so a test picks a record's age by its offset. Names,
 * Count and WaitFor then look at directories, texts and conditions that change over time.
 */
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/timefmt.h"
#include "config/config.h"
#include "support/temp_dir.h"

namespace ondrel::discovery::testutil {

inline std::string Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The zeroed buffer is one byte longer than HOST_NAME_MAX, so a name of full length still ends
  // in a NUL.
  gethostname(buf, sizeof buf);
  return buf;
}

// A configuration whose state directory lies in `root` (not yet created).
inline config::Config TestConfig(const std::string& root) {
  config::Config c;
  c.OndrelPath = root + "/state";
  c.ServiceName = "svc";
  c.APIPort = 8180;
  c.HeartbeatIntervalMS = 30000;
  c.StaleThresholdMS = 60000;
  c.CleanupIntervalMS = 600000;
  c.DeadServiceThresholdMS = 600000;
  return c;
}

// RFC 3339 text of now + offset.
inline std::string Stamp(std::chrono::system_clock::duration offset) {
  return timefmt::RFC3339(std::chrono::system_clock::now() + offset);
}

inline std::string Registration(const std::string& name, const std::string& heartbeat,
                                const std::string& status = "running") {
  // The arguments go in unescaped: a quote or backslash in one would break the JSON.
  return "{\n  \"name\": \"" + name +
         "\",\n  \"hostname\": \"h\",\n  \"baseUrl\": \"http://h:1\",\n"
         "  \"status\": \"" +
         status + "\",\n  \"lastHeartbeat\": \"" + heartbeat + "\"\n}";
}

// Names in the directory, sorted.
inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With `ec`, a directory that cannot be opened gives an empty list, not an exception.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Polls `pred` every 10 ms for up to `limit`.
inline bool WaitFor(const std::function<bool()>& pred,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A last look catches a condition met during the final sleep.
  return pred();
}

inline size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  // Matches do not overlap: "aa" in "aaaa" counts 2. The search advances by the length of
  // `needle`, which must not be empty.
  for (size_t p = haystack.find(needle); p != std::string::npos;
       p = haystack.find(needle, p + needle.size())) {
    n++;
  }
  return n;
}

}  // namespace ondrel::discovery::testutil
