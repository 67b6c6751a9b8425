/*
 * Tells whether a path is a mount point by reading the mount table anew on each question, and
 * waits for one to disappear by asking again at intervals.
 */
#include "mounts/mount_table.h"

#include <chrono>

#include "base/fileutil.h"
#include "base/stop.h"
#include "mounts/manager.h"

namespace ondrel::mounts {
namespace {

constexpr auto kUnmountCheckEvery = std::chrono::milliseconds(500);

}  // namespace

// For the line "srv:/a /files/x/ nfs" the second field loses its slash and matches "/files/x". The
// root "/" becomes empty on both sides and so still matches.
bool mountTableContains(std::string_view table, std::string_view p) {
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  size_t pos = 0;
  // The bound is inclusive so that the search ends cleanly: after a last line without a newline,
  // pos is size + 1.
  while (pos <= table.size()) {
    size_t nl = table.find('\n', pos);
    if (nl == std::string_view::npos) nl = table.size();
    std::string_view line = table.substr(pos, nl - pos);
    pos = nl + 1;
    // The second white-space separated field.
    auto isSpace = [](char c) {
      return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
    };
    size_t i = 0;
    while (i < line.size() && isSpace(line[i])) ++i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    while (i < line.size() && isSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    if (start == i) continue;
    std::string_view point = line.substr(start, i - start);
    if (!point.empty() && point.back() == '/') point.remove_suffix(1);
    if (point == p) return true;
  }
  return false;
}

bool Manager::IsMounted(const std::string& p) const {
  auto table = fileutil::ReadFile(mountTable_);
  if (table.failed()) return false;
  return mountTableContains(*table, p);
}

// Looks before it sleeps, so a path already unmounted answers at once. With 700 ms it looks at
// about 0 and 500 ms, then answers false near 1000 ms.
bool Manager::WaitForUnmount(const std::string& mountPath, int64_t timeoutMs) {
  if (timeoutMs <= 0) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (closing_.stop_requested()) return false;
    if (!IsMounted(mountPath)) return true;
    if (!SleepFor(closing_.get_token(), kUnmountCheckEvery)) return false;
  }
  return false;
}

}  // namespace ondrel::mounts
