#pragma once

// The notification filter and the compact encoding of the entries that wait in the queue: per
// entry two 32-bit lengths, the 64-bit timestamp, then the type and the key.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "redis/subscriber.h"

namespace ondrel::events::detail {

// Per-entry overhead of the encoding: two lengths and the timestamp.
inline constexpr size_t kEntryHeader = 2 * sizeof(uint32_t) + sizeof(int64_t);

// Appends one entry to `out`.
void EncodeEntry(std::string& out, std::string_view type, std::string_view key, int64_t ts);

// Filters one notification and encodes it into `out` (everything of publishing an event up to
// the append): keeps the keys "file:*" (with the keyspace channel prefix removed) except those
// holding "__index__" (the index set, which every metadata write touches, and any key holding
// its name). Returns whether it was kept.
bool EncodeEvent(std::string& out, const redis::Notification& n, int64_t ts);

// Calls fn(type, key, ts) for each entry encoded in data[pos...], up to `max` entries; returns
// the position after the last entry read.
template <class Fn>
size_t DecodeEntries(const std::string& data, size_t pos, size_t max, Fn&& fn) {
  for (size_t n = 0; n < max && pos < data.size(); ++n) {
    uint32_t tl, kl;
    int64_t ts;
    std::memcpy(&tl, data.data() + pos, 4);
    std::memcpy(&kl, data.data() + pos + 4, 4);
    std::memcpy(&ts, data.data() + pos + 8, 8);
    pos += kEntryHeader;
    std::string_view type(data.data() + pos, tl);
    std::string_view key(data.data() + pos + tl, kl);
    pos += tl + kl;
    fn(type, key, ts);
  }
  return pos;
}

}  // namespace ondrel::events::detail
