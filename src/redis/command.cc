#include "redis/command.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

namespace ondrel::redis {

Command::Command(size_t argc, size_t bytes) {
  bytes_.resize(std::max<size_t>(bytes, 32));
  char* p = bytes_.data();
  *p++ = '*';
  p = std::to_chars(p, p + 20, argc).ptr;
  *p++ = '\r';
  *p++ = '\n';
  len_ = static_cast<size_t>(p - bytes_.data());
}

char* Command::room(size_t n) {
  if (bytes_.size() - len_ < n) bytes_.resize(std::max(bytes_.size() * 2, len_ + n));
  return bytes_.data() + len_;
}

Command& Command::Arg(std::string_view a) { return Arg(a, {}); }

Command& Command::Arg(std::string_view a, std::string_view b) {
  const size_t n = a.size() + b.size();
  char* p = room(n + 26);
  *p++ = '$';
  p = std::to_chars(p, p + 20, n).ptr;
  *p++ = '\r';
  *p++ = '\n';
  if (!a.empty()) std::memcpy(p, a.data(), a.size());
  p += a.size();
  if (!b.empty()) std::memcpy(p, b.data(), b.size());
  p += b.size();
  *p++ = '\r';
  *p++ = '\n';
  len_ = static_cast<size_t>(p - bytes_.data());
  return *this;
}

std::string Command::Take() && {
  bytes_.resize(len_);
  return std::move(bytes_);
}

}  // namespace ondrel::redis
