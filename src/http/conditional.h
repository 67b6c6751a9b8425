#pragma once

// Conditional requests for files: If-Match, If-Unmodified-Since, If-None-Match,
// If-Modified-Since and If-Range on reads, judged against the file's modification time and the
// Etag header set on the answer before, if any; If-Match and If-None-Match on writes that would
// replace a file, judged against the file's entity tag.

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

// The strong entity tag of a file's content version, from what changes whenever its bytes can
// have changed: `"<dev>-<ino>-<size>-<mtime ns>"`, each in lower-case hex.
std::string ETagOf(const struct stat& st);

// Whether a write that replaces (or creates) what a path names may go ahead under the request's
// If-Match and If-None-Match. `current` is the status of what the path names now, links
// followed, or nullptr when nothing readable is there; `present` says whether any name is there
// at all (a dangling link included). If-Match holds when "*" is listed and `current` is set, or
// when a listed strong tag equals the tag of the regular file `current`; If-None-Match fails
// when "*" is listed and `present`, or when a listed tag matches that tag weakly.
bool WritePreconditionsHold(const Request& r, const struct stat* current, bool present);
// Whether the request's If-None-Match is "*": the write may only create, never replace.
bool CreateOnly(const Request& r);

}  // namespace ondrel::http
