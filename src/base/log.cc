#include "base/log.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iterator>
#include <string>

namespace ondrel::log {

void Write(const char* file, int line, std::string_view message) {
  std::string_view base(file);
  if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);

  // localtime_r takes a process-wide lock; under a busy request log that lock is contended, so
  // each thread converts a given second only once.
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  thread_local time_t cachedSecond = -1;
  thread_local char stamp[32];
  if (ts.tv_sec != cachedSecond) {
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    auto end = fmt::format_to_n(stamp, sizeof stamp - 1,
                                "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    *end.out = '\0';
    cachedSecond = ts.tv_sec;
  }

  std::string out;
  out.reserve(64 + message.size());
  out.append(stamp);
  fmt::format_to(std::back_inserter(out), "{}:{}: ", base, line);
  out.append(message);
  if (out.back() != '\n') out.push_back('\n');

  // One write(2) per line keeps lines whole; loop only for the rare short write.
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace ondrel::log
