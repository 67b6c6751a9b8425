#pragma once

#include <fmt/format.h>

#include <iterator>
#include <string_view>
#include <utility>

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

// Formats with fmt into a buffer on the stack (no allocation for ordinary lines) and logs.
template <class... Args>
void Writef(const char* file, int line, fmt::format_string<Args...> format, Args&&... args) {
  fmt::memory_buffer b;
  fmt::format_to(std::back_inserter(b), format, std::forward<Args>(args)...);
  Write(file, line, std::string_view(b.data(), b.size()));
}

}  // namespace ondrel::log

// LOGF("[Storage] Connected to Redis at {}", addr): formats with fmt and logs.
#define LOGF(...) ::ondrel::log::Writef(__FILE__, __LINE__, __VA_ARGS__)
