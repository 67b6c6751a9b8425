#pragma once

// The parsed query of a request target.

#include <map>
#include <string>
#include <string_view>

namespace ondrel::http {

// Query parameters per the system's rules (first value wins, "+" is a blank, bad escapes and
// pairs with ";" dropped).
class Query {
 public:
  Query() = default;
  explicit Query(std::string_view raw);
  // First value, "" when missing.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;

 private:
  std::multimap<std::string, std::string> values_;
};

}  // namespace ondrel::http
