/*
 * Filters keyspace notifications down to file keys and packs them into the flat byte runs that
 * DecodeEntries reads back.
 */
#include "events/event_encoding.h"

namespace ondrel::events::detail {
namespace {

constexpr std::string_view kChannelPrefix = "__keyspace@0__:";

void putU32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }

}  // namespace

void EncodeEntry(std::string& out, std::string_view type, std::string_view key, int64_t ts) {
  // Order and widths must match DecodeEntries: type "set" with key "file:a" takes 16 + 3 + 6 = 25
  // bytes.
  putU32(out, static_cast<uint32_t>(type.size()));
  putU32(out, static_cast<uint32_t>(key.size()));
  out.append(reinterpret_cast<const char*>(&ts), sizeof ts);
  out.append(type);
  out.append(key);
}

bool EncodeEvent(std::string& out, const redis::Notification& n, int64_t ts) {
  std::string_view key = n.channel;
  // "__keyspace@0__:file:a" becomes "file:a"; a channel without the prefix is tested as it stands.
  if (key.substr(0, kChannelPrefix.size()) == kChannelPrefix) {
    key.remove_prefix(kChannelPrefix.size());
  }
  if (key.find("__index__") != std::string_view::npos) return false;
  if (key.substr(0, 5) != "file:") return false;
  EncodeEntry(out, n.payload, key, ts);
  return true;
}

}  // namespace ondrel::events::detail
