#pragma once

// Percent-encoding of URL parts: decoding paths and query texts, encoding path segments.

#include <optional>
#include <string>
#include <string_view>

namespace ondrel::http {

// Decodes "%hh" of either case into the byte (and "+" into a blank when `plusIsBlank`) into
// `out`; false when a "%" is not followed by two hex digits (`out` then holds a prefix).
bool PercentDecode(std::string_view s, bool plusIsBlank, std::string* out);

// Percent-decodes a URL path ("%hh" of either case becomes the byte, "+" stays); nullopt when a
// "%" is not followed by two hex digits.
std::optional<std::string> PathUnescape(std::string_view s);
// Encodes one path segment: A-Z a-z 0-9 and "-._~$&+:=@" stay, every other byte becomes "%XX"
// (upper-case hex). Bytes in `keep` stay as well.
std::string PathEscape(std::string_view s, std::string_view keep = {});

}  // namespace ondrel::http
