/*
 * Turns JSON text into boost::json values and reads typed record fields out of them. Text goes
 * first through Sanitizer, which repairs strings, and then into Boost's incremental parser, which
 * calls Builder for each piece it recognises; Builder assembles the tree that the parse functions
 * finally take out. ParseFirst repeats this chunk by chunk until one value is complete, so both
 * Sanitizer and Builder carry state between chunks, while ParseWhole does it in one pass and also
 * checks what follows the value. The field readers then work on the finished objects and share one
 * lookup, FindKey.
 */
#include "json/read.h"

#include <boost/json/basic_parser_impl.hpp>
#include <vector>

#include "base/text.h"
#include "json/depth.h"

namespace ondrel::json {

namespace bj = boost::json;

namespace {

constexpr std::string_view kReplacementUTF8 = "\xEF\xBF\xBD";
constexpr std::string_view kReplacementEscape = "\\ufffd";

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of 4 hex digits at s[i], or -1.
int hex4(std::string_view s, size_t i) {
  // Callers pass an i of at most s.size(); a larger one would wrap the unsigned subtraction.
  if (s.size() - i < 4) return -1;
  int v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int h = hexVal(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Whether s[i, end) can still grow into a valid UTF-8 sequence started at s[i].
bool utf8Prefix(std::string_view s, size_t i) {
  auto b0 = static_cast<uint8_t>(s[i]);
  size_t need;
  // The second byte has a narrower range after four lead bytes: E0 and F0 would otherwise allow
  // overlong forms, ED surrogates, and F4 values above U+10FFFF.
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return false;
  }
  size_t have = s.size() - i;
  // With all its bytes present the sequence cannot grow, so waiting would not help. E2 82 at the
  // end of a chunk has 2 of 3 bytes and may still become valid.
  if (have >= need) return false;
  for (size_t k = 1; k < have; ++k) {
    auto b = static_cast<uint8_t>(s[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) return false;
  }
  return true;
}

// Whether s[i, end) can still grow into "\uDC00".."\uDFFF".
bool trailEscapePrefix(std::string_view s, size_t i) {
  static constexpr std::string_view kHead = "\\u";
  // Running out of input is a match, even with nothing after i; once six characters are there,
  // true means a complete low surrogate escape.
  for (size_t k = 0; i + k < s.size() && k < 6; ++k) {
    char c = s[i + k];
    bool ok;
    if (k < 2) {
      ok = c == kHead[k];
    } else if (k == 2) {
      ok = c == 'd' || c == 'D';
    } else if (k == 3) {
      int h = hexVal(c);
      ok = h >= 0xC;
    } else {
      ok = hexVal(c) >= 0;
    }
    if (!ok) return false;
  }
  return true;
}

// Rewrites a JSON text on its way to the parser so that, inside strings, invalid UTF-8 bytes
// and lone surrogate escapes become U+FFFD, which the parser would otherwise reject. Works on
// a stream: a sequence cut by a chunk boundary waits for the next chunk.
class Sanitizer {
 public:
  // Appends the rewritten form of `chunk` to `out`; `last` marks the end of the stream.
  void Feed(std::string_view chunk, bool last, std::string& out) {
    std::string_view s = chunk;
    if (!pending_.empty()) {
      pending_.append(chunk);
      // The tail held back last time is put before the new chunk. The joined text moves to held_,
      // which s views for the rest of the call, leaving pending_ free to take a new tail.
      held_.swap(pending_);
      pending_.clear();
      s = held_;
    }
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
      if (!inString_) {
        // Outside strings nothing is rewritten: text is copied up to and including the next quote,
        // and the parser judges it.
        size_t q = s.find('"', i);
        if (q == std::string_view::npos) {
          out.append(s.substr(i));
          break;
        }
        out.append(s.substr(i, q + 1 - i));
        i = q + 1;
        inString_ = true;
        continue;
      }
      size_t run = i;
      while (run < n) {
        auto b = static_cast<uint8_t>(s[run]);
        if (b == '"' || b == '\\' || b >= 0x80) break;
        ++run;
      }
      out.append(s.substr(i, run - i));
      i = run;
      if (i >= n) break;
      auto b = static_cast<uint8_t>(s[i]);
      if (b == '"') {
        out.push_back('"');
        inString_ = false;
        ++i;
      } else if (b == '\\') {
        if (i + 1 >= n) {
          // The next character decides what the backslash means; if it is a quote, that quote must
          // not end the string.
          if (!last) return hold(s.substr(i));
          out.push_back('\\');
          ++i;
          continue;
        }
        if (s[i + 1] != 'u') {
          // Both characters go out together, so an escaped quote does not end the string and the
          // second backslash of a pair does not start another escape.
          out.append(s.substr(i, 2));
          i += 2;
          continue;
        }
        if (n - i < 6 && !last) return hold(s.substr(i));
        int cp = hex4(s, i + 2);
        if (cp < 0xD800 || cp > 0xDFFF) {  // also a malformed escape, left to the parser
          size_t len = std::min<size_t>(6, n - i);
          out.append(s.substr(i, len));
          i += len;
        } else if (cp >= 0xDC00) {
          // A low surrogate met here has no partner before it, because a valid pair is consumed
          // whole by the next branch.
          out.append(kReplacementEscape);
          i += 6;
        } else if (n - i >= 12 && trailEscapePrefix(s, i + 6)) {
          out.append(s.substr(i, 12));
          i += 12;
        } else if (!last && trailEscapePrefix(s, i + 6)) {
          return hold(s.substr(i));
        } else {
          out.append(kReplacementEscape);
          i += 6;
        }
      } else {
        size_t len;
        if (text::DecodeRune(s, i, len) >= 0) {
          out.append(s.substr(i, len));
          i += len;
        } else if (!last && utf8Prefix(s, i)) {
          return hold(s.substr(i));
        } else {
          out.append(kReplacementUTF8);
          // Advancing by a single byte keeps a quote after a broken sequence from being swallowed:
          // E2 82 before a quote gives two replacements, and the string still ends.
          ++i;
        }
      }
    }
    held_.clear();
  }

 private:
  void hold(std::string_view rest) {
    // Copied before held_ is cleared, since rest may view held_. The tail is short, at most 11
    // bytes for a surrogate pair lacking its last digit, and inString_ stays true for the next
    // call.
    std::string keep(rest);
    held_.clear();
    pending_ = std::move(keep);
  }

  bool inString_ = false;
  std::string pending_;
  std::string held_;
};

// Builds the value for the parser. Unlike the library's own builder, a key repeated within an
// object moves to the position of its last occurrence, so that record readers, which let the
// last matching key win across spellings, see the members in their written order.
class Builder {
 public:
  // The parser takes its size limits from its handler; the largest size_t means no practical
  // limit. Depth is limited in parseOptions.
  static constexpr size_t max_object_size = size_t(-1);
  static constexpr size_t max_array_size = size_t(-1);
  static constexpr size_t max_key_size = size_t(-1);
  static constexpr size_t max_string_size = size_t(-1);

  using ec_t = boost::system::error_code;

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_array_begin(ec_t&) {
    stack_.push_back(Frame{false, bj::value(bj::array_kind), {}});
    return true;
  }
  bool on_array_end(size_t, ec_t&) { return close(); }
  bool on_object_begin(ec_t&) {
    stack_.push_back(Frame{true, bj::value(bj::object_kind), {}});
    return true;
  }
  bool on_object_end(size_t, ec_t&) { return close(); }
  bool on_string_part(bj::string_view s, size_t, ec_t&) {
    // A string may arrive in several pieces; they gather here until on_string or on_key delivers
    // the last one.
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, size_t, ec_t&) {
    part_.append(s.data(), s.size());
    add(bj::value(bj::string_view(part_)));
    part_.clear();
    return true;
  }
  bool on_key_part(bj::string_view s, size_t, ec_t&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, size_t, ec_t&) {
    part_.append(s.data(), s.size());
    // The key is kept in its object's frame, because part_ is reused by strings and keys inside
    // the member's value before add() needs this key.
    stack_.back().key.swap(part_);
    part_.clear();
    return true;
  }
  bool on_number_part(bj::string_view, ec_t&) { return true; }
  bool on_int64(int64_t v, bj::string_view, ec_t&) { return add(bj::value(v)); }
  bool on_uint64(uint64_t v, bj::string_view, ec_t&) { return add(bj::value(v)); }
  bool on_double(double v, bj::string_view, ec_t&) { return add(bj::value(v)); }
  bool on_bool(bool v, ec_t&) { return add(bj::value(v)); }
  bool on_null(ec_t&) { return add(bj::value(nullptr)); }
  bool on_comment_part(bj::string_view, ec_t&) { return true; }
  bool on_comment(bj::string_view, ec_t&) { return true; }

  bj::value take() { return std::move(root_); }

 private:
  struct Frame {
    bool object;
    bj::value v;
    std::string key;
  };

  bool add(bj::value&& x) {
    if (stack_.empty()) {
      root_ = std::move(x);
      return true;
    }
    Frame& top = stack_.back();
    if (!top.object) {
      top.v.get_array().push_back(std::move(x));
      return true;
    }
    bj::object& o = top.v.get_object();
    // emplace would keep an existing member and drop the new value. Erasing first, with the order
    // of the others preserved, turns {"a":1,"b":2,"a":3} into b:2, a:3.
    if (o.contains(top.key)) o.stable_erase(top.key);
    o.emplace(top.key, std::move(x));
    return true;
  }

  bool close() {
    // The finished container leaves its frame before the pop, so that add() sees the parent on
    // top, or an empty stack when this was the outermost value, which becomes the root.
    bj::value done = std::move(stack_.back().v);
    stack_.pop_back();
    return add(std::move(done));
  }

  std::vector<Frame> stack_;
  std::string part_;
  bj::value root_;
};

using Parser = bj::basic_parser<Builder>;

bj::parse_options parseOptions() {
  bj::parse_options o;
  // The normal build allows 10000 levels (7340032 / 256 = 28672, capped); with the address
  // sanitizer it is 7340032 / 736 = 9972.
  o.max_depth = kMaxDepth;
  return o;
}

Error parseError(const boost::system::error_code& ec) {
  return Error("invalid JSON: " + ec.message());
}

Error incomplete() { return Error("invalid JSON: unexpected end of input"); }

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Shared by the field readers. `out` is written only after `check` accepts the value, so a failure
// leaves it unchanged and `present` false; `get` relies on that check for the value's kind.
template <class T, class Check, class Get>
Error readField(const bj::object& obj, std::string_view key, T& out, bool* present,
                const char* want, Check check, Get get) {
  if (present != nullptr) *present = false;
  const bj::value* v = FindKey(obj, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!check(*v)) {
    return Error("invalid value for \"" + std::string(key) + "\": want " + want);
  }
  out = get(*v);
  if (present != nullptr) *present = true;
  return Ok();
}

}  // namespace

Result<bj::value> ParseFirst(const ReadFn& read) {
  Parser p(parseOptions());
  Sanitizer san;
  std::string clean;
  char buf[16384];
  boost::system::error_code ec;
  while (true) {
    Result<size_t> n = read(buf, sizeof buf);
    if (n.failed()) return n.error();
    // The empty read still goes through both stages: it releases a tail the sanitizer held and
    // tells the parser that nothing follows, which is what completes a bare number such as 12.
    const bool last = *n == 0;
    clean.clear();
    san.Feed(std::string_view(buf, *n), last, clean);
    // The parser stops at the end of the first value; whatever follows is never looked at.
    p.write_some(!last, clean.data(), clean.size(), ec);
    if (ec) return parseError(ec);
    if (p.done()) return p.handler().take();
    if (last) return incomplete();
  }
}

Result<bj::value> ParseWhole(std::string_view text) {
  Sanitizer san;
  std::string clean;
  clean.reserve(text.size());
  san.Feed(text, true, clean);
  Parser p(parseOptions());
  boost::system::error_code ec;
  // `used` counts bytes of the rewritten text, not of `text`: one invalid byte grows to three. The
  // check below must therefore run over `clean`.
  size_t used = p.write_some(false, clean.data(), clean.size(), ec);
  if (ec) return parseError(ec);
  if (!p.done()) return incomplete();
  for (size_t i = used; i < clean.size(); ++i) {
    if (!isJSONSpace(clean[i])) return Error("invalid JSON: data after the value");
  }
  return p.handler().take();
}

// The result points into `obj` and holds only while that object is neither changed nor destroyed.
const bj::value* FindKey(const bj::object& obj, std::string_view key) {
  // Every member whose key matches, exactly or by case folding, sets the field in turn, so the
  // last one wins whatever its spelling.
  const bj::value* found = nullptr;
  for (const auto& kv : obj) {
    std::string_view k(kv.key().data(), kv.key().size());
    if (k == key || text::EqualFold(k, key)) found = &kv.value();
  }
  return found;
}

Error ReadString(const bj::object& obj, std::string_view key, std::string& out, bool* present) {
  return readField(
      obj, key, out, present, "string", [](const bj::value& v) { return v.is_string(); },
      [](const bj::value& v) { return ToString(v.get_string()); });
}

// Only values stored as int64 pass: 1e3 is refused although it is whole, and so is
// 9223372036854775808, one above the largest int64.
Error ReadInt(const bj::object& obj, std::string_view key, int64_t& out, bool* present) {
  // Integers beyond int64 arrive as uint64 or double, fractions and exponents as double.
  return readField(
      obj, key, out, present, "integer", [](const bj::value& v) { return v.is_int64(); },
      [](const bj::value& v) { return v.get_int64(); });
}

Error ReadBool(const bj::object& obj, std::string_view key, bool& out, bool* present) {
  return readField(
      obj, key, out, present, "boolean", [](const bj::value& v) { return v.is_bool(); },
      [](const bj::value& v) { return v.get_bool(); });
}

Result<std::optional<std::map<std::string, std::string>>> ReadStringMap(const bj::value& v) {
  // A JSON null gives nullopt while {} gives an empty map, so callers can tell them apart.
  if (v.is_null()) return std::optional<std::map<std::string, std::string>>();
  if (!v.is_object()) return Error("invalid value: want an object of strings");
  std::map<std::string, std::string> m;
  for (const auto& kv : v.get_object()) {
    std::string k(kv.key().data(), kv.key().size());
    if (kv.value().is_null()) {
      // The lookup itself inserts the key, so a null member stays in the map with an empty text.
      m[k].clear();
    } else if (kv.value().is_string()) {
      m[k] = ToString(kv.value().get_string());
    } else {
      return Error("invalid value for \"" + k + "\": want string");
    }
  }
  return std::optional<std::map<std::string, std::string>>(std::move(m));
}

// Copies by length, so a NUL character inside the text does not cut it short.
std::string ToString(const bj::string& s) { return std::string(s.data(), s.size()); }

}  // namespace ondrel::json
