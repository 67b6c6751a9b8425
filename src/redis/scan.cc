/*
 * Unpacks SCAN-family replies by moving their parts out, after a shape check that leaves reply and
 * outputs untouched on failure, and escapes literal text for MATCH.
 */
#include "redis/scan.h"

namespace ondrel::redis {

namespace {
bool shaped(const Reply& r) {
  // The size test must precede the indexing, which would overrun a shorter array.
  return r.IsArray() && r.elements.size() == 2 && r.elements[0].IsString() &&
         r.elements[1].IsArray();
}
}  // namespace

bool ParseScanReply(Reply& r, std::string& cursor, std::vector<Reply>& elements) {
  if (!shaped(r)) return false;
  cursor = std::move(r.elements[0].str);
  elements = std::move(r.elements[1].elements);
  return true;
}

bool ParseScanReply(Reply& r, std::string& cursor, std::vector<std::string>& keys) {
  if (!shaped(r)) return false;
  cursor = std::move(r.elements[0].str);
  keys.clear();
  keys.reserve(r.elements[1].elements.size());
  for (auto& k : r.elements[1].elements) keys.push_back(std::move(k.str));
  return true;
}

std::string EscapeMatch(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 4);
  for (char c : s) {
    // `a*b` becomes `a\*b`; backslash is included because one left bare would escape the byte
    // after it.
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace ondrel::redis
