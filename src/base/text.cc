/*
 * Decodes, folds, trims, splits, parses and quotes text that is expected to be UTF-8 but may hold
 * invalid bytes. DecodeRune is the centre: the character-based functions step through their input
 * by the length it returns, which is 1 for an invalid byte, so they keep moving on bad input. Each
 * then picks its own treatment of such a byte, replacing it, escaping it or stopping there. The
 * integer parsers share parseDigits and refuse malformed or out-of-range input with nullopt
 * instead of clamping it.
 */
#include "base/text.h"

#include <cstdio>
#include <limits>

#include "base/unicode_tables.h"

namespace ondrel::text {

namespace {

constexpr int32_t kReplacement = 0xFFFD;
constexpr std::string_view kReplacementUTF8 = "\xEF\xBF\xBD";

inline uint8_t byteAt(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

bool isSpace(int32_t c) {
  // The control characters 0x1C to 0x1F are not spaces here, and neither is a negative value.
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The character ending at `end`: its value (-1 when invalid) and its start in `start`.
int32_t decodeLast(std::string_view s, size_t end, size_t& start) {
  // A character has at most 4 bytes, so the search for its first byte goes back no further. `end`
  // must be at least 1.
  size_t lim = end >= 4 ? end - 4 : 0;
  size_t i = end - 1;
  while (i > lim && (byteAt(s, i) & 0xC0) == 0x80) --i;
  size_t len;
  int32_t c = DecodeRune(s, i, len);
  // The character found must end exactly at `end`. In "a" followed by a stray 0x80, the walk back
  // reaches "a", which ends one byte early, so the last byte alone is reported as invalid.
  if (c >= 0 && i + len == end) {
    start = i;
    return c;
  }
  start = end - 1;
  return -1;
}

// Digits only, accumulated with an overflow check against `limit`.
std::optional<uint64_t> parseDigits(std::string_view s, uint64_t limit) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(ch - '0');
    // Tests v * 10 + d > limit without overflowing. With a limit of 255 and v at 25, a 5 passes
    // since 250 / 10 is 25, but a 6 fails since 249 / 10 is 24. The limit must be at least 9.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<int64_t> signedFrom(bool negative, std::string_view digits) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The negative range reaches one further: 2^63 is allowed after a minus, and the unsigned
  // negation below turns it into the lowest int64_t.
  auto v = parseDigits(digits, negative ? kMax + 1 : kMax);
  if (!v) return std::nullopt;
  if (negative) return static_cast<int64_t>(0 - *v);
  return static_cast<int64_t>(*v);
}

}  // namespace

// Returns the character at s[i], or -1 with `len` 1 when the bytes there are not valid UTF-8. `i`
// must be below s.size(). For 0xC3 0xA9 the lead byte gives 3, and (3 << 6) | 0x29 is U+00E9.
int32_t DecodeRune(std::string_view s, size_t i, size_t& len) {
  len = 1;
  uint8_t b0 = byteAt(s, i);
  if (b0 < 0x80) return b0;
  size_t n = s.size() - i;
  // Bounds for the second byte, narrowed below for some lead bytes to shut out overlong forms,
  // surrogates and values that are too large.
  uint8_t lo = 0x80, hi = 0xBF;
  size_t need;
  int32_t cp;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return -1;
  }
  if (n < need) return -1;
  uint8_t b1 = byteAt(s, i + 1);
  if (b1 < lo || b1 > hi) return -1;
  cp = (cp << 6) | (b1 & 0x3F);
  for (size_t k = 2; k < need; ++k) {
    uint8_t b = byteAt(s, i + k);
    if ((b & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Set only on success, so a failed sequence is skipped one byte at a time: 0xE2 0x82 at the end
  // of the input counts as two invalid bytes.
  len = need;
  return cp;
}

void AppendRune(std::string& out, int32_t cp) {
  // Surrogates and values outside Unicode have no UTF-8 form, so U+FFFD is written for them.
  if (cp < 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    char b[3] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                 static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    char b[4] = {
        static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
        static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // ASCII runs are copied in one piece, and only other bytes are decoded.
    size_t run = i;
    while (run < s.size() && byteAt(s, run) < 0x80) ++run;
    out.append(s.substr(i, run - i));
    i = run;
    if (i >= s.size()) break;
    size_t len;
    if (DecodeRune(s, i, len) < 0) {
      out.append(kReplacementUTF8);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    uint8_t b = byteAt(s, i);
    if (b < 0x80) {
      out.push_back((b >= 'A' && b <= 'Z') ? static_cast<char>(b + 32) : static_cast<char>(b));
      ++i;
      continue;
    }
    size_t len;
    int32_t c = DecodeRune(s, i, len);
    // The mapped character is encoded afresh, so the result can differ in length from the input.
    AppendRune(out, c < 0 ? kReplacement : detail::SimpleLower(c));
    i += len;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    uint8_t x = byteAt(a, i), y = byteAt(b, j);
    // The quick comparison needs ASCII on both sides; a mixed pair goes through the case tables
    // below.
    if (x < 0x80 && y < 0x80) {
      if (x >= 'a' && x <= 'z') x -= 32;
      if (y >= 'a' && y <= 'z') y -= 32;
      if (x != y) return false;
      ++i;
      ++j;
      continue;
    }
    size_t la, lb;
    int32_t ca = DecodeRune(a, i, la), cb = DecodeRune(b, j, lb);
    // Invalid bytes become U+FFFD before the comparison, so any two of them are equal.
    if (ca < 0) ca = kReplacement;
    if (cb < 0) cb = kReplacement;
    if (ca != cb && detail::SimpleUpper(detail::SimpleLower(ca)) !=
                        detail::SimpleUpper(detail::SimpleLower(cb)))
      return false;
    i += la;
    j += lb;
  }
  // Both strings must run out together. Their byte lengths may still differ, as each side advances
  // by its own character length.
  return i == a.size() && j == b.size();
}

// Returns a view into the caller's bytes, which must outlive it. An invalid byte counts as text
// and stops the trimming on its side.
std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len;
    int32_t c = DecodeRune(s, start, len);
    if (c < 0 || !isSpace(c)) break;
    start += len;
  }
  size_t end = s.size();
  while (end > start) {
    size_t prev;
    int32_t c = decodeLast(s, end, prev);
    if (c < 0 || !isSpace(c) || prev < start) break;
    end = prev;
  }
  return s.substr(start, end - start);
}

// Empty parts are kept: "a,,b" at "," gives three parts, and an empty `s` gives one empty part.
// With an empty separator an empty `s` gives none.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> parts;
  if (sep.empty()) {
    // One part per character, as there is no separator to cut at.
    for (size_t i = 0; i < s.size();) {
      size_t len;
      DecodeRune(s, i, len);
      parts.emplace_back(s.substr(i, len));
      i += len;
    }
    return parts;
  }
  size_t pos = 0;
  while (true) {
    size_t at = s.find(sep, pos);
    if (at == std::string_view::npos) break;
    parts.emplace_back(s.substr(pos, at - pos));
    pos = at + sep.size();
  }
  parts.emplace_back(s.substr(pos));
  return parts;
}

std::optional<int64_t> ParseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A sign with nothing after it fails, because parseDigits refuses an empty string, and so does a
  // second sign.
  return signedFrom(negative, s);
}

std::optional<uint64_t> ParseUint(std::string_view s) {
  return parseDigits(s, std::numeric_limits<uint64_t>::max());
}

std::optional<int64_t> ParseJSONInt(std::string_view s) {
  auto isWS = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && isWS(s.front())) s.remove_prefix(1);
  while (!s.empty() && isWS(s.back())) s.remove_suffix(1);
  // A JSON null reads as 0, not as a failure.
  if (s == "null") return 0;
  bool negative = false;
  if (!s.empty() && s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  // JSON forbids leading zeros, so "0" and "-0" pass while "007" and "-01" do not. A "+", a
  // fraction or an exponent fails later, in parseDigits.
  if (s.empty() || (s[0] == '0' && s.size() > 1)) return std::nullopt;
  return signedFrom(negative, s);
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  auto hexEscape = [&](char kind, uint32_t v, int digits) {
    out.push_back('\\');
    out.push_back(kind);
    for (int k = digits - 1; k >= 0; --k) out.push_back(kHex[(v >> (4 * k)) & 0xF]);
  };
  size_t i = 0;
  while (i < s.size()) {
    uint8_t b = byteAt(s, i);
    if (b < 0x80) {
      ++i;
      switch (b) {
        case '"':
          out += "\\\"";
          // Continues the outer while loop, not the switch, so an ASCII byte never reaches the
          // decoding below.
          continue;
        case '\\':
          out += "\\\\";
          continue;
        case '\a':
          out += "\\a";
          continue;
        case '\b':
          out += "\\b";
          continue;
        case '\f':
          out += "\\f";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\t':
          out += "\\t";
          continue;
        case '\v':
          out += "\\v";
          continue;
        default:
          if (b < 0x20 || b == 0x7F) {
            hexEscape('x', b, 2);
          } else {
            out.push_back(static_cast<char>(b));
          }
          continue;
      }
    }
    size_t len;
    int32_t c = DecodeRune(s, i, len);
    if (c < 0) {
      // The raw byte is shown with two digits, which keeps an invalid 0xFF apart from the
      // character U+00FF.
      hexEscape('x', b, 2);
    } else if (detail::IsPrint(c)) {
      out.append(s.substr(i, len));
    } else if (c < 0x10000) {
      hexEscape('u', static_cast<uint32_t>(c), 4);
    } else {
      hexEscape('U', static_cast<uint32_t>(c), 8);
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string FormatFixed1(double v) {
  // printf rounds the exact binary value, ties to even, unlike a naive *10 and round.
  char buf[400];
  // The largest double has 309 digits before the point, so the buffer holds any value. 0.25 is an
  // exact tie and gives "0.2".
  int n = std::snprintf(buf, sizeof buf, "%.1f", v);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

void AppendEscapeControl(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Bytes from 0x80 up count as plain, so multi-byte characters pass through unchanged without
  // being decoded.
  auto plain = [](unsigned char c) { return c >= 0x20 && c != 0x7F; };
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
    out.append(s.data() + i, run - i);
    if (run == s.size()) break;
    auto c = static_cast<unsigned char>(s[run]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      // Other control bytes get two hex digits, so 0x1B is written as \x1b.
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
    i = run + 1;
  }
}

std::string EscapeControl(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscapeControl(out, s);
  return out;
}

}  // namespace ondrel::text
