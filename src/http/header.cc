#include "http/header.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "http/ascii.h"

namespace ondrel::http {

namespace {

// RFC 7230 token characters.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; c++) t[c] = true;
  for (int c = 'A'; c <= 'Z'; c++) t[c] = true;
  for (int c = '0'; c <= '9'; c++) t[c] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
  return t;
}();

}  // namespace

std::string Headers::Get(std::string_view name) const {
  for (const Field& f : All()) {
    if (EqualNoCase(f.name, name)) return f.value;
  }
  return std::string();
}

bool Headers::Has(std::string_view name) const {
  auto all = All();
  return std::any_of(all.begin(), all.end(),
                     [&](const Field& f) { return EqualNoCase(f.name, name); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Field& f : All()) {
    if (EqualNoCase(f.name, name)) out.push_back(f.value);
  }
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  // The first field of that name keeps its place; later ones go (behind the set, where their
  // strings wait for reuse).
  bool placed = false;
  size_t out = 0;
  for (size_t i = 0; i < n_; ++i) {
    Field& f = fields_[i];
    if (EqualNoCase(f.name, name)) {
      if (placed) continue;
      f.Rename(name);
      f.value.assign(value);
      placed = true;
    }
    if (out != i) std::swap(fields_[out], f);
    ++out;
  }
  n_ = out;
  if (!placed) append(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) { append(name, value); }

void Headers::append(std::string_view name, std::string_view value) {
  if (n_ == fields_.size()) fields_.emplace_back();
  Field& f = fields_[n_++];
  f.Rename(name);
  f.value.assign(value);
}

void Headers::Clear() {
  // Short fields keep their strings for the next set (a connection sets the same few headers
  // in the same order on every answer); long ones and fields beyond the first 32 go.
  constexpr size_t kKeepFields = 32, kKeepBytes = 256;
  if (fields_.size() > kKeepFields) fields_.resize(kKeepFields);
  for (Field& f : fields_) {
    if (f.name.capacity() > kKeepBytes || f.value.capacity() > kKeepBytes) f = Field{};
  }
  n_ = 0;
}

void Headers::Del(std::string_view name) {
  size_t out = 0;
  for (size_t i = 0; i < n_; ++i) {
    if (EqualNoCase(fields_[i].name, name)) continue;
    if (out != i) std::swap(fields_[out], fields_[i]);
    ++out;
  }
  n_ = out;
}

namespace {

// ASCII letter case per byte, for the canonical form of header names.
constexpr std::array<char, 256> kUpper = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 256; c++) t[c] = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return t;
}();
constexpr std::array<char, 256> kLower = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 256; c++) t[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return t;
}();

}  // namespace

void AppendCanonicalHeaderKey(std::string& out, std::string_view name) {
  size_t at = out.size();
  out.append(name);
  char* d = out.data() + at;
  bool upper = true;
  for (size_t i = 0; i < name.size(); i++) {
    auto c = static_cast<unsigned char>(name[i]);
    if (!kTokenChars[c]) {
      std::memcpy(d, name.data(), name.size());  // not a token: unchanged
      return;
    }
    d[i] = upper ? kUpper[c] : kLower[c];
    upper = c == '-';
  }
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out;
  AppendCanonicalHeaderKey(out, name);
  return out;
}

}  // namespace ondrel::http
