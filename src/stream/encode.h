#pragma once

// The text of one event of the event stream, without its id line: "event: <type>\n" and
// "data: <one JSON object>\n". The JSON of a file event is the poll endpoint's; a metadata event
// gives its type, key and ts, and the hash id and property the key names.

#include <map>
#include <string>
#include <string_view>

namespace ondrel::stream {

using Fields = std::map<std::string, std::string>;

// An entry of the metadata event stream: {"type","key","ts"} plus "hashId" and "property" when
// the key is "file:<hashId>/<property>" with a non-empty hash id (the property is everything
// after the first "/", and may be empty). ts is the entry's number, or the millisecond part of
// `id` when it has none.
std::string MetaEventText(std::string_view id, const Fields& fields);
// An entry of the file event stream, as the poll endpoint writes it.
std::string FileEventText(std::string_view id, const Fields& fields);
// The event that tells a subscriber to rebuild its view: "event: reset" with
// {"stream":"<name>"}.
std::string ResetEventText(std::string_view name);

}  // namespace ondrel::stream
