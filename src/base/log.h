#pragma once

#include <fmt/format.h>

#include <string_view>

namespace ondrel::log {

// Writes "YYYY/MM/DD HH:MM:SS file:LINE: message\n" to standard error in local time, as one
// write, so lines of concurrent callers never interleave. `file` may be a full path; only its
// base name is printed. A message already ending in LF gets no second one.
// On an event loop's thread the lines of one pass of the loop are written together at the end of
// the pass (still whole lines, and at most PIPE_BUF bytes a write).
void Write(const char* file, int line, std::string_view message);

// Writes the lines the calling thread's event loop has not written yet (before handing work to
// another thread, so that the order of lines follows cause and effect, and when a loop ends).
void Flush();

}  // namespace ondrel::log

// LOGF("[Storage] Connected to Redis at {}", addr): formats with fmt and logs.
#define LOGF(...) ::ondrel::log::Write(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
