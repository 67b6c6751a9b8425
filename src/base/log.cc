#include "base/log.h"

#include <limits.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <iterator>
#include <string>

#include "base/event_loop.h"

namespace ondrel::log {

namespace {

void writeRaw(const char* p, size_t left) {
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

// Writes whole lines, at most PIPE_BUF bytes a write (unless a single line is longer), so that
// a pipe reading the log never sees another writer's line inside one of ours.
void writeLines(std::string_view text) {
  while (!text.empty()) {
    size_t n = text.size();
    if (n > PIPE_BUF) {
      size_t cut = text.rfind('\n', PIPE_BUF - 1);
      n = cut == std::string_view::npos ? text.find('\n') : cut + 1;
      if (n == std::string_view::npos) n = text.size();
    }
    writeRaw(text.data(), n);
    text.remove_prefix(n);
  }
}

// Lines logged on an event loop's thread during one pass of the loop, written together at the
// end of the pass (a busy I/O thread logs a line per request; one write per pass instead of one
// per line).
struct LoopLines {
  std::string text;
  bool flushPosted = false;
};
thread_local LoopLines t_lines;
constexpr size_t kLoopLinesMax = 64 * 1024;

}  // namespace

void Flush() {
  t_lines.flushPosted = false;  // a flush still queued finds nothing, or the lines of later passes
  if (t_lines.text.empty()) return;
  writeLines(t_lines.text);
  t_lines.text.clear();
}

void Write(const char* file, int line, std::string_view message) {
  std::string_view base(file);
  if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);

  // localtime_r takes a process-wide lock; under a busy request log that lock is contended, so
  // each thread converts a given second only once.
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  thread_local time_t cachedSecond = -1;
  thread_local char stamp[32];
  thread_local size_t stampLen = 0;
  if (ts.tv_sec != cachedSecond) {
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    auto end = fmt::format_to_n(stamp, sizeof stamp, "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ",
                                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                tm.tm_sec);
    stampLen = std::min(end.size, sizeof stamp);
    cachedSecond = ts.tv_sec;
  }

  // A line of an event loop's thread goes straight into the lines of the pass; any other is
  // formatted in a buffer that keeps its capacity from line to line and written at once.
  EventLoop* loop = CurrentEventLoop();
  bool batched = loop != nullptr && loop->InLoop();
  thread_local std::string single;
  std::string& out = batched ? t_lines.text : single;
  if (!batched) out.clear();
  out.append(stamp, stampLen);
  out.append(base);
  out.push_back(':');
  char num[16];
  out.append(num, std::to_chars(num, num + sizeof num, line).ptr);
  out += ": ";
  out.append(message);
  if (out.back() != '\n') out.push_back('\n');
  if (!batched) {
    writeRaw(out.data(), out.size());  // one write(2) per line keeps lines whole
    return;
  }
  if (t_lines.text.size() >= kLoopLinesMax) {
    Flush();
  } else if (!t_lines.flushPosted) {
    t_lines.flushPosted = loop->Post([] { Flush(); });
    if (!t_lines.flushPosted) Flush();
  }
}

}  // namespace ondrel::log
