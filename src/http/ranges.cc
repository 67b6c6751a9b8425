/*
 * Turns the text of a byte range list into start and length pairs that fit a file of the given
 * size. For each item ParseRange appends one range, skips the item or refuses the whole value.
 * SumExceeds adds up such lengths, overlapping ranges counting twice.
 */
#include "http/ranges.h"

#include "base/text.h"
#include "http/ascii.h"

namespace ondrel::http {

RangeError ParseRange(std::string_view s, int64_t size, std::vector<ByteRange>& out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) return RangeError::kInvalid;
  bool noOverlap = false;
  for (const std::string& item : text::Split(s.substr(kPrefix.size()), ",")) {
    std::string_view ra = TrimListBlanks(item);
    if (ra.empty()) continue;
    size_t dash = ra.find('-');
    if (dash == std::string_view::npos) return RangeError::kInvalid;
    std::string_view startText = TrimListBlanks(ra.substr(0, dash));
    std::string_view endText = TrimListBlanks(ra.substr(dash + 1));
    ByteRange br;
    if (startText.empty()) {
      // "-k": the last k bytes.
      if (endText.empty() || endText[0] == '-') return RangeError::kInvalid;
      auto k = text::ParseInt(endText);
      if (!k || *k < 0) return RangeError::kInvalid;
      // A suffix longer than the file means the whole file: "-500" against 100 bytes gives start 0
      // and length 100.
      int64_t n = *k > size ? size : *k;
      br.start = size - n;
      br.length = n;
    } else {
      auto a = text::ParseInt(startText);
      if (!a || *a < 0) return RangeError::kInvalid;
      if (*a >= size) {
        noOverlap = true;
        continue;
      }
      br.start = *a;
      if (endText.empty()) {
        br.length = size - br.start;
      } else {
        auto b = text::ParseInt(endText);
        if (!b || br.start > *b) return RangeError::kInvalid;
        // The end is inclusive and cut to the last byte: "90-200" against 100 bytes ends at 99,
        // length 10.
        int64_t end = *b >= size ? size - 1 : *b;
        br.length = end - br.start + 1;
      }
    }
    out.push_back(br);
  }
  // Skipped items matter only when nothing was appended; out is not cleared here, so it must come
  // in empty.
  if (noOverlap && out.empty()) return RangeError::kNoOverlap;
  return RangeError::kNone;
}

bool SumExceeds(const std::vector<ByteRange>& ranges, int64_t size) {
  int64_t sum = 0;
  for (const ByteRange& r : ranges) {
    sum += r.length;  // each length is at most size, so one step cannot overflow
    if (sum > size) return true;
  }
  return false;
}

}  // namespace ondrel::http
