#include "mounts/sanitize.h"

#include "base/text.h"

namespace ondrel::mounts {
namespace {

constexpr size_t kMaxNameBytes = 64;

}  // namespace

std::string SanitizeName(std::string_view name) {
  std::string lower = text::ToLower(name);
  std::string out;
  out.reserve(lower.size());
  bool lastHyphen = false;
  for (size_t i = 0; i < lower.size();) {
    size_t len = 1;
    (void)text::DecodeRune(lower, i, len);
    char c = lower[i];
    bool keep =
        len == 1 && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-');
    char emit = keep ? c : '-';
    i += len;
    if (emit == '-') {
      if (lastHyphen) continue;
      lastHyphen = true;
    } else {
      lastHyphen = false;
    }
    out.push_back(emit);
  }
  size_t b = 0, e = out.size();
  while (b < e && out[b] == '-') ++b;
  while (e > b && out[e - 1] == '-') --e;
  out = out.substr(b, e - b);
  if (out.size() > kMaxNameBytes) out.resize(kMaxNameBytes);
  return out;
}

}  // namespace ondrel::mounts
