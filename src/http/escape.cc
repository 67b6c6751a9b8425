/*
 * Decodes and encodes percent-escapes in URL text. PathUnescape runs PercentDecode with "+" left
 * alone and turns its false into nullopt, dropping the partial output; PathEscape goes the other
 * way, byte by byte, and cannot fail.
 */
#include "http/escape.h"

namespace ondrel::http {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool PercentDecode(std::string_view s, bool plusIsBlank, std::string* out) {
  out->clear();
  out->reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" fails here (0 + 2 >= 2), while "%41" passes and
      // gives "A". Adding to i avoids the unsigned wrap that size() - 2 would have on short input.
      if (i + 2 >= s.size()) return false;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out->push_back(' ');
    } else {
      out->push_back(c);
    }
  }
  return true;
}

std::optional<std::string> PathUnescape(std::string_view s) {
  std::string out;
  if (!PercentDecode(s, false, &out)) return std::nullopt;
  return out;
}

std::string PathEscape(std::string_view s, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that bytes from 0x80 up index kHex within 0 to 15: 0xE9 becomes "%E9".
  for (unsigned char c : s) {
    bool stays =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::string_view("-._~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos ||
        keep.find(static_cast<char>(c)) != std::string_view::npos;
    if (stays) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace ondrel::http
