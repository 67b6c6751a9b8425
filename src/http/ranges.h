#pragma once

// Byte ranges of a Range header ("bytes=a-b, -k, a-") against a file's size.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::http {

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;

  std::string ContentRange(int64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
           std::to_string(size);
  }
};

enum class RangeError { kNone, kInvalid, kNoOverlap };

// Parses a Range value against `size` into `out`; ranges keep their order and are never merged,
// items starting past the end are skipped (kNoOverlap when nothing else is left).
RangeError ParseRange(std::string_view s, int64_t size, std::vector<ByteRange>& out);

// Whether the ranges add up to more than `size` bytes.
bool SumExceeds(const std::vector<ByteRange>& ranges, int64_t size);

}  // namespace ondrel::http
