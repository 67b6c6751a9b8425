#pragma once

// Positions in the event streams: the id of one stream entry, and the position an event-stream
// subscriber has reached in every stream it follows, which is the text of its event ids
// ("file-1714564800001-0.meta-1714564800000-0").

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ondrel::stream {

// The id Redis gave an entry: milliseconds and sequence. 0-0 is before every entry.
struct EntryId {
  uint64_t ms = 0;
  uint64_t seq = 0;
  bool Zero() const { return ms == 0 && seq == 0; }
  friend auto operator<=>(const EntryId&, const EntryId&) = default;
};

// "1714564800000-0": two decimal numbers joined by "-"; nullopt for anything else.
std::optional<EntryId> ParseEntryId(std::string_view text);
void AppendEntryId(std::string& out, EntryId id);
std::string EntryIdText(EntryId id);

// A stream's place in a position: its short name and the last entry delivered from it (0-0:
// none yet, so the stream is followed from its beginning).
struct Mark {
  std::string name;
  EntryId id;
};

// Parses "<name>-<ms>-<seq>" parts joined by ".": names are lower-case letters, each at most
// once. Error (invalid argument) "invalid event id" otherwise; whether a name is a stream that
// is served is the caller's to judge.
Result<std::vector<Mark>> ParsePosition(std::string_view text);
void AppendPosition(std::string& out, const std::vector<Mark>& marks);

}  // namespace ondrel::stream
