/*
 * Stateless helpers that give the writing, reading and deleting of registrations the same path
 * rule, the same sorted directory listing and the same time arithmetic. The duration helpers clamp
 * instead of overflowing, so extreme thresholds and heartbeats can still be compared. Failures of
 * the directory calls come back as Result values.
 */
#include "discovery/common.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "base/fileutil.h"
#include "base/path.h"
#include "base/timefmt.h"
#include "leader/election.h"

namespace ondrel::discovery::internal {

std::string ReadHostname() { return leader::hostname(); }

std::string RegistrationPath(const std::string& servicesDir, const std::string& serviceName,
                             const std::string& hostname) {
  // Service "api" on host "h1" gives "api-h1.json"; Discover relies on that dash when it searches
  // for "api-*.json".
  return path::Join(servicesDir, serviceName + "-" + hostname + ".json");
}

Result<std::vector<DirEntry>> ListDir(const std::string& dir, bool& missing) {
  missing = false;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    int err = errno;
    if (err == ENOENT) {
      missing = true;
      return std::vector<DirEntry>{};
    }
    return fileutil::OSError("open", dir, err);
  }
  std::vector<DirEntry> entries;
  int fd = dirfd(d);
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
    dirent* e = readdir(d);
    if (e == nullptr) {
      int err = errno;
      if (err != 0) {
        closedir(d);
        return fileutil::OSError("readdirent", dir, err);
      }
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name), e->d_type == DT_DIR};
    // Some file systems leave the type unknown, so the entry is looked up without following links.
    // If that lookup fails, it counts as a non-directory.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      entry.isDir = fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back(std::move(entry));
  }
  closedir(d);
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

bool HasJSONExtension(std::string_view name) { return path::Ext(name) == ".json"; }

std::chrono::nanoseconds SaturatedMS(int64_t ms) {
  constexpr int64_t kNsPerMs = 1'000'000;
  // This is 9223372036854; one millisecond more would leave the int64_t range once multiplied by
  // 1000000.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / kNsPerMs;
  if (ms > kLimit) return std::chrono::nanoseconds::max();
  if (ms < -kLimit) return std::chrono::nanoseconds::min();
  return std::chrono::nanoseconds(ms * kNsPerMs);
}

std::chrono::nanoseconds PeriodFromMS(int64_t ms) {
  // A century is "never" for a service and keeps steady_clock::now() + period far from
  // overflowing.
  constexpr int64_t kMaxMS = int64_t{100} * 365 * 24 * 3600 * 1000;
  // The cap is 3153600000000 ms, about 3.15e18 ns against a limit near 9.22e18. There is no lower
  // bound, so callers refuse zero and negative periods first.
  return std::chrono::milliseconds(std::min(ms, kMaxMS));
}

std::string NowRFC3339() { return timefmt::RFC3339(std::chrono::system_clock::now()); }

std::chrono::nanoseconds ElapsedSince(std::chrono::system_clock::time_point since) {
  using NS = std::chrono::nanoseconds;
  // Timestamps read from files may lie centuries away; the difference is taken wide.
  __int128 now =
      std::chrono::duration_cast<NS>(std::chrono::system_clock::now().time_since_epoch()).count();
  __int128 then = std::chrono::duration_cast<NS>(since.time_since_epoch()).count();
  // Negative when `since` lies in the future.
  __int128 d = now - then;
  constexpr __int128 kMax = std::numeric_limits<int64_t>::max();
  constexpr __int128 kMin = std::numeric_limits<int64_t>::min();
  return NS(static_cast<int64_t>(std::clamp(d, kMin, kMax)));
}

}  // namespace ondrel::discovery::internal
