/*
 * Streams one JSON value into a string that the Writer owns. Keys, values and opening brackets
 * first pass through beforeValue, which adds the comma and line break from one has-members flag
 * per open container; open and close keep those flags in step with the depth. Nesting is not
 * checked: callers must balance Begin and End and give a Key before each object member.
 */
#include "json/writer.h"

#include <array>
#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/text.h"

namespace ondrel::json {

namespace {

// Bytes that end a run copied as it stands: controls, '"', '\\', '<', '>', '&' and non-ASCII.
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  }
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

// The length of the run at the start of `s` that needs no escaping.
size_t plainRun(std::string_view s) {
  const size_t n = s.size();
  size_t i = 0;
#if defined(__SSE2__)
  if (n >= 16) {
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i lt = _mm_set1_epi8('<');
    const __m128i gt = _mm_set1_epi8('>');
    const __m128i amp = _mm_set1_epi8('&');
    // Whole blocks of 16 only; the last 0 to 15 bytes fall to the table loop below, so no load
    // reads past the text.
    for (; i + 16 <= n; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
      // As signed bytes, the controls and every byte from 0x80 on are below a space.
      __m128i m = _mm_cmplt_epi8(v, space);
      m = _mm_or_si128(m, _mm_cmpeq_epi8(v, quote));
      m = _mm_or_si128(m, _mm_cmpeq_epi8(v, backslash));
      m = _mm_or_si128(m, _mm_cmpeq_epi8(v, lt));
      m = _mm_or_si128(m, _mm_cmpeq_epi8(v, gt));
      m = _mm_or_si128(m, _mm_cmpeq_epi8(v, amp));
      if (const int bits = _mm_movemask_epi8(m); bits != 0) {
        // Bit k stands for byte i + k, so the lowest set bit is the first special byte: bits
        // 0b1000 give i + 3.
        return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(bits)));
      }
    }
  }
#endif
  while (i < n && !kSpecial[static_cast<uint8_t>(s[i])]) ++i;
  return i;
}

}  // namespace

// The text must not be a view into out, whose storage may move as it grows.
void AppendQuoted(std::string& out, std::string_view s) {
  const size_t n = s.size();
  size_t i = plainRun(s);
  const size_t at = out.size();
  if (i == n) {
    // Nothing to escape (the usual case): the quotes and the text in two steps.
    out.append(n + 2, '"');
    std::memcpy(out.data() + at + 1, s.data(), n);
    return;
  }
  out.reserve(at + n + 8);
  out.push_back('"');
  out.append(s.data(), i);
  while (i < n) {
    auto b = static_cast<uint8_t>(s[i]);
    if (b >= 0x80) {
      size_t len;
      int32_t c = text::DecodeRune(s, i, len);
      if (c < 0) {
        out.append("\\ufffd");
      } else if (c == 0x2028 || c == 0x2029) {
        out.append(c == 0x2028 ? "\\u2028" : "\\u2029");
      } else {
        out.append(s.data() + i, len);
      }
      // Invalid input moves on by len too, so DecodeRune must set it to at least 1 there or the
      // loop would not end.
      i += len;
    } else {
      ++i;
      switch (b) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        default: {
          char e[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
          out.append(e, 6);
        }
      }
    }
    const size_t run = i + plainRun(s.substr(i));
    out.append(s.data() + i, run - i);
    i = run;
  }
  out.push_back('"');
}

void Writer::newline() {
  out_.push_back('\n');
  out_.append(depth_ * 2, ' ');
}

void Writer::beforeValue() {
  // Key has already written the separator for its value, so the flag is used up and nothing is
  // added.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (depth_ == 0) return;
  // In [1,2] the 1 finds the flag clear and sets it; the 2 finds it set and writes the comma.
  if (member(depth_ - 1)) {
    out_.push_back(',');
  } else {
    setMember(depth_ - 1, true);
  }
  if (indent_) newline();
}

void Writer::open(char c) {
  beforeValue();
  // A document's text grows in steps of a few bytes: room for a small one at once.
  if (depth_ == 0 && out_.capacity() < 512) out_.reserve(512);
  out_.push_back(c);
  // The flag must be cleared, as an earlier sibling may have left it set at this depth: [[1],[2]]
  // would otherwise become [[1],[,2]].
  setMember(depth_++, false);
}

void Writer::close(char c) {
  const bool had = member(--depth_);
  if (depth_ >= 64) deeper_.pop_back();
  // The depth is already lowered, so the bracket lines up with the line that opened the container.
  if (indent_ && had) newline();
  out_.push_back(c);
}

Writer& Writer::BeginObject() {
  open('{');
  return *this;
}

Writer& Writer::EndObject() {
  close('}');
  return *this;
}

Writer& Writer::BeginArray() {
  open('[');
  return *this;
}

Writer& Writer::EndArray() {
  close(']');
  return *this;
}

Writer& Writer::Key(std::string_view k) {
  beforeValue();
  AppendQuoted(out_, k);
  out_.push_back(':');
  if (indent_) out_.push_back(' ');
  afterKey_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  beforeValue();
  AppendQuoted(out_, s);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  beforeValue();
  // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::Bool(bool v) {
  beforeValue();
  out_.append(v ? "true" : "false");
  return *this;
}

Writer& Writer::Null() {
  beforeValue();
  out_.append("null");
  return *this;
}

Writer& Writer::Raw(std::string_view encoded) {
  beforeValue();
  out_.append(encoded);
  return *this;
}

std::string Writer::Finish() && {
  out_.push_back('\n');
  return std::move(out_);
}

}  // namespace ondrel::json
