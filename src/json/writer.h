#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::json {

// Appends `s` as a JSON string literal with the system's escaping: \" \\ \n \r \t \b \f,
// other control bytes as \u00hh, < > & as \u003c \u003e \u0026, U+2028/2029 escaped, invalid
// UTF-8 bytes as \ufffd.
void AppendQuoted(std::string& out, std::string_view s);

// Streaming writer of one JSON value. Compact by default (HTTP bodies; call Finish() for the
// trailing LF); Indented() gives the two-blank file layout with `"key": value`, `[]`/`{}` on one
// line and no final LF. Callers emit record fields in declaration order and map keys in byte
// order themselves (std::map iteration gives that order).
class Writer {
 public:
  Writer() = default;
  static Writer Indented() {
    Writer w;
    w.indent_ = true;
    return w;
  }

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view k);
  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Bool(bool v);
  Writer& Null();
  // Inserts an already encoded JSON value as it stands.
  Writer& Raw(std::string_view encoded);

  // Convenience for `Key(k).String(v)` etc.
  Writer& Field(std::string_view k, std::string_view v) { return Key(k).String(v); }
  Writer& Field(std::string_view k, const char* v) { return Key(k).String(v); }
  Writer& Field(std::string_view k, const std::string& v) { return Key(k).String(v); }
  Writer& Field(std::string_view k, int64_t v) { return Key(k).Int(v); }
  Writer& Field(std::string_view k, int v) { return Key(k).Int(v); }
  Writer& Field(std::string_view k, bool v) { return Key(k).Bool(v); }

  // Makes room for a text of `n` bytes in all.
  void Reserve(size_t n) { out_.reserve(n); }
  // The text so far.
  const std::string& str() const { return out_; }
  // Appends the LF that ends an HTTP body and returns the text.
  std::string Finish() &&;
  std::string Take() && { return std::move(out_); }

 private:
  void beforeValue();
  void newline();
  void open(char c);
  void close(char c);

  // Whether the open container at `depth` (0: outermost) has members yet: bits for the first
  // 64 levels, which every document of the service stays within, the vector beyond them.
  bool member(size_t depth) const {
    return depth < 64 ? (members_ >> depth) & 1 : deeper_[depth - 64];
  }
  void setMember(size_t depth, bool v) {
    if (depth < 64) {
      members_ = v ? members_ | (uint64_t{1} << depth) : members_ & ~(uint64_t{1} << depth);
    } else if (depth - 64 < deeper_.size()) {
      deeper_[depth - 64] = v;
    } else {
      deeper_.push_back(v);
    }
  }

  std::string out_;
  bool indent_ = false;
  size_t depth_ = 0;  // open containers
  uint64_t members_ = 0;
  std::vector<bool> deeper_;
  bool afterKey_ = false;
};

}  // namespace ondrel::json
