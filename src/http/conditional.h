#pragma once

// Conditional requests for served files: If-Match, If-Unmodified-Since, If-None-Match,
// If-Modified-Since and If-Range, judged against the file's modification time and the Etag
// header set on the answer before, if any.

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "base/timefmt.h"
#include "http/handler.h"

namespace ondrel::http {

struct ModTime {
  bool known = false;
  int64_t sec = 0;  // whole seconds, rounded down
  timefmt::SysTime time;
};

// The modification time of `st`; exactly the epoch (what file systems without times report)
// counts as unknown.
ModTime ModTimeOf(const struct stat& st);

// Answers a failed precondition (412, empty body) or a 304 and returns true, or returns false
// and sets `range` to the Range value that still applies ("" for none, or when If-Range does
// not hold).
bool CheckPreconditions(ResponseWriter& w, const Request& r, const ModTime& mt, std::string& range);

}  // namespace ondrel::http
