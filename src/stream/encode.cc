/*
 * Turns stream entries into the event and data lines sent to subscribers. Each public function
 * builds one JSON object and hands it with the event type to finish, which frames the two.
 */
#include "stream/encode.h"

#include <cstdint>
#include <optional>

#include "base/text.h"
#include "json/writer.h"
#include "watcher/event.h"

namespace ondrel::stream {
namespace {

// The event line: a type holding a line break would end the event early, so breaks become
// blanks; an empty type leaves the line out (the client's default type then).
void appendEventLine(std::string& out, std::string_view type) {
  if (type.empty()) return;
  out += "event: ";
  for (char c : type) out.push_back(c == '\n' || c == '\r' ? ' ' : c);
  out.push_back('\n');
}

// An absent field reads as empty. The view points into `f` or at a literal, so `f` must outlive
// it.
std::string_view field(const Fields& f, const char* name) {
  auto it = f.find(name);
  return it == f.end() ? std::string_view("") : std::string_view(it->second);
}

std::string finish(std::string_view type, const std::string& json) {
  std::string out;
  // 16 covers the fixed text: "event: " is 7, "data: " is 6, and two line breaks make 15.
  out.reserve(json.size() + type.size() + 16);
  appendEventLine(out, type);
  out += "data: ";
  out += json;  // compact JSON escapes every line break
  out.push_back('\n');
  return out;
}

}  // namespace

std::string MetaEventText(std::string_view id, const Fields& fields) {
  std::string_view type = field(fields, "type");
  std::string_view key = field(fields, "key");
  std::optional<int64_t> ts = text::ParseInt(field(fields, "ts"));
  // Without a ts that parses, the id gives it: "1700-3" yields 1700, while an id with no dash or a
  // leading one yields 0.
  if (!ts) {
    ts = 0;
    size_t dash = id.find('-');
    if (dash != std::string_view::npos && dash > 0)
      ts = text::ParseInt(id.substr(0, dash)).value_or(0);
  }
  json::Writer j;
  j.BeginObject().Field("type", type).Field("key", key).Field("ts", *ts);
  constexpr std::string_view kPrefix = "file:";
  if (key.substr(0, kPrefix.size()) == kPrefix) {
    std::string_view rest = key.substr(kPrefix.size());
    size_t slash = rest.find('/');
    // A slash at place 0 means an empty hash id, so "file:/x" gets neither field.
    if (slash != std::string_view::npos && slash > 0) {
      j.Field("hashId", rest.substr(0, slash)).Field("property", rest.substr(slash + 1));
    }
  }
  j.EndObject();
  return finish(type, j.str());
}

std::string FileEventText(std::string_view id, const Fields& fields) {
  watcher::FileEvent e = watcher::parseStreamEntry(std::string(id), fields);
  json::Writer j;
  watcher::WriteJSON(j, e);
  return finish(e.Type, j.str());
}

std::string ResetEventText(std::string_view name) {
  json::Writer j;
  j.BeginObject().Field("stream", name).EndObject();
  return finish("reset", j.str());
}

}  // namespace ondrel::stream
