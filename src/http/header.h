#pragma once

// Header fields of requests and answers, and the canonical form of header names.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::http {

// Header fields, names compared without case, insertion order kept.
class Headers {
 public:
  // First value of `name`, "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces every value of `name`.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Empties the set; the strings of short fields are kept for the next ones (a connection
  // sets the same few headers on every answer).
  void Clear();
  struct Field {
    std::string name, value;
    // Known to be its own canonical form (see AppendHead): kept while the strings of the field
    // are reused for the same name, so the head of the next answer copies it as it is.
    mutable bool canonical = false;
    // Gives the field `n` as its name (the strings are kept when it already has it).
    void Rename(std::string_view n) {
      if (name == n) return;
      name.assign(n);
      canonical = false;
    }
  };
  std::span<const Field> All() const { return {fields_.data(), n_}; }

 private:
  void append(std::string_view name, std::string_view value);

  // The first n_ fields are the set; the ones after keep their strings for the next fields.
  std::vector<Field> fields_;
  size_t n_ = 0;
};

// Header name in canonical form ("x-kv-index-warning" -> "X-Kv-Index-Warning"); names holding
// bytes other than letters, digits and "-" are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);
// The same, appended to `out`.
void AppendCanonicalHeaderKey(std::string& out, std::string_view name);

}  // namespace ondrel::http
