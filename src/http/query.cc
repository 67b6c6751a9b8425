/*
 * Splits a raw query at "&", percent-decodes keys and values and stores the pairs in a multimap,
 * which Get and Has search by decoded name.
 */
#include "http/query.h"

#include "http/escape.h"

namespace ondrel::http {

Query::Query(std::string_view raw) {
  std::string key, value;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    // Only the first "=" divides: "a=b=c" gives "a" and "b=c", while a bare "a" is a key with an
    // empty value.
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!PercentDecode(k, true, &key) || !PercentDecode(v, true, &value)) continue;
    values_.emplace(key, value);
  }
}

std::string Query::Get(std::string_view name) const {
  // Equal keys keep their insertion order, so the lower bound is the first value sent.
  auto it = values_.lower_bound(std::string(name));
  return it == values_.end() || it->first != name ? std::string() : it->second;
}

bool Query::Has(std::string_view name) const {
  return values_.find(std::string(name)) != values_.end();
}

}  // namespace ondrel::http
