#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/timefmt.h"

namespace ondrel::json {
class Writer;
}

namespace ondrel::watcher {

// Milliseconds since the Unix epoch.
using timefmt::NowMS;

// The kind of a file event: one of the four texts below.
using FileEventType = std::string;
inline constexpr std::string_view kEventAdd = "add";
inline constexpr std::string_view kEventChange = "change";
inline constexpr std::string_view kEventDelete = "delete";
inline constexpr std::string_view kEventReset = "reset";

// Name of the stream that holds the file events.
inline constexpr const char* kFileEventsStream = "file:events";

// One file event, as written to the stream and answered by the poll endpoint.
struct FileEvent {
  FileEventType Type;
  std::string Path;  // relative to the files directory; empty for "reset"
  int64_t Size = 0;
  int64_t Timestamp = 0;  // milliseconds since the Unix epoch
  std::string MidHash256;
  std::string OldPath;
  std::string WatcherID;  // set on "reset" events only
};

// The event as one JSON object: type, path, size (left out when 0), timestamp, midhash256,
// oldPath, watcherId (each left out when empty).
void WriteJSON(json::Writer& j, const FileEvent& e);

// The stream fields of an event: type, path and timestamp always; size when above 0;
// midhash256, oldPath and watcherId when not empty.
std::map<std::string, std::string> streamFields(const FileEvent& e);

// Turns one stream entry back into an event. Missing fields stay empty; numbers that do not
// parse stay 0; a missing or zero timestamp falls back to the millisecond part of `id`.
FileEvent parseStreamEntry(const std::string& id, const std::map<std::string, std::string>& values);

}  // namespace ondrel::watcher
