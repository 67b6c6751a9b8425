#pragma once

// The one reader of SCAN-family replies (SCAN, SSCAN) and the one escaper of MATCH patterns,
// shared by every walk of the key space.

#include <string>
#include <string_view>
#include <vector>

#include "redis/reply.h"

namespace ondrel::redis {

// A reply of the SCAN family, [cursor, [element, ...]]: moves the cursor and the elements out
// of `r`. False when the reply has another shape.
bool ParseScanReply(Reply& r, std::string& cursor, std::vector<Reply>& elements);
// As above, the elements' texts.
bool ParseScanReply(Reply& r, std::string& cursor, std::vector<std::string>& keys);

// `s` with each of the MATCH pattern characters "*", "?", "[", "]" and "\" preceded by a
// backslash, byte by byte (the bytes are opaque: the pattern matches exactly `s`).
std::string EscapeMatch(std::string_view s);

}  // namespace ondrel::redis
