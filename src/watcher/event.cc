/*
 * Converts a file event to its two outside forms, a JSON object for HTTP clients and a flat map of
 * text fields for the stream, and turns stream entries back into events. Optional fields are left
 * out when unset, so parseStreamEntry() leaves the defaults of FileEvent in place for absent keys.
 */
#include "watcher/event.h"

#include "base/text.h"
#include "json/writer.h"

namespace ondrel::watcher {

void WriteJSON(json::Writer& j, const FileEvent& e) {
  j.BeginObject().Field("type", e.Type).Field("path", e.Path);
  if (e.Size != 0) j.Field("size", e.Size);
  j.Field("timestamp", e.Timestamp);
  if (!e.MidHash256.empty()) j.Field("midhash256", e.MidHash256);
  if (!e.OldPath.empty()) j.Field("oldPath", e.OldPath);
  if (!e.WatcherID.empty()) j.Field("watcherId", e.WatcherID);
  j.EndObject();
}

std::map<std::string, std::string> streamFields(const FileEvent& e) {
  // The map sorts by name, so the fields reach XADD as midhash256, path, timestamp, type, whatever
  // the order of insertion.
  std::map<std::string, std::string> f{
      {"type", e.Type}, {"path", e.Path}, {"timestamp", std::to_string(e.Timestamp)}};
  if (e.Size > 0) f["size"] = std::to_string(e.Size);
  if (!e.MidHash256.empty()) f["midhash256"] = e.MidHash256;
  if (!e.OldPath.empty()) f["oldPath"] = e.OldPath;
  if (!e.WatcherID.empty()) f["watcherId"] = e.WatcherID;
  return f;
}

FileEvent parseStreamEntry(const std::string& id,
                           const std::map<std::string, std::string>& values) {
  FileEvent e;
  auto text = [&values](const char* key, std::string& out) {
    if (auto it = values.find(key); it != values.end()) out = it->second;
  };
  auto number = [&values](const char* key, int64_t& out) {
    auto it = values.find(key);
    if (it == values.end()) return;
    if (auto v = text::ParseInt(it->second)) out = *v;
  };
  text("type", e.Type);
  text("path", e.Path);
  text("midhash256", e.MidHash256);
  text("oldPath", e.OldPath);
  text("watcherId", e.WatcherID);
  number("timestamp", e.Timestamp);
  number("size", e.Size);
  // For id "1500-2" the dash is at position 4 and "1500" becomes the timestamp; an id with no
  // dash, or starting with one, leaves it 0.
  if (e.Timestamp == 0 && !id.empty()) {
    size_t dash = id.find('-');
    if (dash != std::string::npos && dash > 0) {
      if (auto ms = text::ParseInt(std::string_view(id).substr(0, dash))) e.Timestamp = *ms;
    }
  }
  return e;
}

}  // namespace ondrel::watcher
