/*
 * Reads the process's own figures from the clocks, /proc/self and the system's limits, and writes
 * them as metric families into the caller's exposition. Each source is checked separately, so a
 * failed one does not hold back the rest. For the proc files, ReadSmall fetches the text, Fields
 * cuts it up and Number converts the pieces.
 */
#include "metrics/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "base/fileutil.h"

namespace ondrel::metrics {
namespace {

// Reads until end of file, since proc files do not report their real size. Only a failed open
// gives nullopt; a read error returns the text so far, which is why callers check the number of
// fields.
std::optional<std::string> ReadSmall(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The results are views into `s`, so its text must outlive them. Runs of separators yield no empty
// fields: "S 1  2\n" gives S, 1 and 2.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\n') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// strtod needs a terminated string, hence the copy. Text that is no number gives 0.
double Number(std::string_view s) { return std::strtod(std::string(s).c_str(), nullptr); }

// Entries of /proc/self/fd, the one opened to count them left out.
std::optional<int64_t> OpenFds() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return std::nullopt;
  int64_t n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  // With descriptors 0, 1 and 2 open, the listing also shows the directory's own, so 4 entries
  // become 3.
  return n - 1;
}

}  // namespace

void CollectProcess(Exposition& e, const ProcessInfo& info) {
  e.Family("ondrel_build_info", "gauge", "Version of the running service (always 1).");
  e.Sample("ondrel_build_info", {{"version", info.version}}, uint64_t{1});
  // The steady clock keeps uptime right when the wall clock is set.
  const double uptime =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - info.start).count();
  e.Gauge("ondrel_uptime_seconds", "Seconds since the process started.", uptime);
  const double wallNow =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Now minus uptime, cut to whole seconds so that tiny differences between the two clock reads
  // seldom show: 1000.7 - 100.2 gives 900. Setting the wall clock does move this figure.
  e.Gauge("process_start_time_seconds", "Start time of the process since the Unix epoch.",
          static_cast<double>(static_cast<int64_t>(wallNow - uptime)));

  const long tick = ::sysconf(_SC_CLK_TCK);
  if (auto stat = ReadSmall("/proc/self/stat"); stat && tick > 0) {
    // The fields after the command name, which is in parentheses and may hold blanks.
    size_t close = stat->rfind(')');
    if (close != std::string::npos) {
      // Cutting at the last parenthesis matters because the name may contain some itself: "7 (a)
      // b) S 1" leaves " S 1".
      auto f = Fields(std::string_view(*stat).substr(close + 1));
      // f[0] is field 3 (state): utime is field 14, stime 15, num_threads 20.
      if (f.size() > 17) {
        // Both times are in clock ticks: 250 + 50 ticks at 100 per second are 3 seconds.
        double cpu = (Number(f[11]) + Number(f[12])) / static_cast<double>(tick);
        e.Family("process_cpu_seconds_total", "counter", "User and system CPU time spent.");
        e.Sample("process_cpu_seconds_total", {}, cpu);
        e.Gauge("process_threads", "Threads of the process.", Number(f[17]));
      }
    }
  }
  const long page = ::sysconf(_SC_PAGESIZE);
  if (auto statm = ReadSmall("/proc/self/statm"); statm && page > 0) {
    auto f = Fields(*statm);
    if (f.size() > 1) {
      // statm counts in pages, total size first and resident size second: 2560 pages of 4096 bytes
      // are 10485760 bytes.
      e.Gauge("process_virtual_memory_bytes", "Virtual memory size.",
              Number(f[0]) * static_cast<double>(page));
      e.Gauge("process_resident_memory_bytes", "Resident memory size.",
              Number(f[1]) * static_cast<double>(page));
    }
  }
  if (auto fds = OpenFds()) {
    e.Gauge("process_open_fds", "Open file descriptors.", static_cast<double>(*fds));
  }
  rlimit lim{};
  // This is the soft limit, the one in force. An unlimited one has no number to show and is left
  // out.
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    e.Gauge("process_max_fds", "Limit of open file descriptors.",
            static_cast<double>(lim.rlim_cur));
  }
}

}  // namespace ondrel::metrics
