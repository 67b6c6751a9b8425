#include "discovery/common.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "base/fileutil.h"
#include "base/path.h"
#include "base/timefmt.h"

namespace ondrel::discovery::internal {

std::string ReadHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf) != 0) return "";
  buf[HOST_NAME_MAX] = '\0';
  return buf;
}

std::string RegistrationPath(const std::string& servicesDir, const std::string& serviceName,
                             const std::string& hostname) {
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

bool LongerThanMS(std::chrono::nanoseconds elapsed, int64_t ms) {
  constexpr int64_t kNsPerMs = 1'000'000;
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / kNsPerMs;
  if (ms > kLimit) return false;  // beyond any representable elapsed time
  if (ms < -kLimit) return true;
  return elapsed.count() > ms * kNsPerMs;
}

std::chrono::nanoseconds PeriodFromMS(int64_t ms) {
  // A century is "never" for a service and keeps steady_clock::now() + period far from
  // overflowing.
  constexpr int64_t kMaxMS = int64_t{100} * 365 * 24 * 3600 * 1000;
  return std::chrono::milliseconds(std::min(ms, kMaxMS));
}

std::string NowRFC3339() { return timefmt::RFC3339(std::chrono::system_clock::now()); }

}  // namespace ondrel::discovery::internal
