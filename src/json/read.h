#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace ondrel::json {

// Reads up to `n` bytes into `buf`; returns the count, 0 at the end, or an error.
using ReadFn = std::function<Result<size_t>(char* buf, size_t n)>;

// Parses the first JSON value of a stream; leading white space skipped, what follows the value
// never examined. An empty or blank stream fails. Invalid UTF-8 and lone surrogates in strings
// become U+FFFD.
Result<boost::json::value> ParseFirst(const ReadFn& read);
// Parses a whole buffer: exactly one value, followed by white space at most.
Result<boost::json::value> ParseWhole(std::string_view text);

// Finds the member for a record field: the last member whose key equals `key` exactly or
// case-insensitively (text::EqualFold), so a later spelling overrides an earlier one
// ({"PATH":"a","path":"b"} gives "b"); nullptr when absent. Objects from ParseFirst and
// ParseWhole keep a repeated key at the position of its last occurrence, which this relies on.
const boost::json::value* FindKey(const boost::json::object& obj, std::string_view key);

// Field readers for records. Absent or null: leaves `out` unchanged and succeeds. Wrong type
// fails. `present` (optional) reports whether a non-null value was given.
Error ReadString(const boost::json::object& obj, std::string_view key, std::string& out,
                 bool* present = nullptr);
Error ReadInt(const boost::json::object& obj, std::string_view key, int64_t& out,
              bool* present = nullptr);
Error ReadBool(const boost::json::object& obj, std::string_view key, bool& out,
               bool* present = nullptr);

// A map of texts from an object (keys exact; null values give ""). nullopt for a JSON null.
// Anything other than an object of texts/nulls fails.
Result<std::optional<std::map<std::string, std::string>>> ReadStringMap(
    const boost::json::value& v);

// Text of a boost::json::string as std::string.
std::string ToString(const boost::json::string& s);

}  // namespace ondrel::json
