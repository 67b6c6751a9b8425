#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ondrel::redis {

// One command in the form it travels in (an array of binary-safe bulk strings), built argument by
// argument, so that a caller encodes its arguments where they lie instead of gathering them as
// strings first. Built with the number of arguments, then exactly that many Arg calls.
class Command {
 public:
  // `bytes`: the room reserved for the encoded command (an estimate).
  explicit Command(size_t argc, size_t bytes = 64);
  Command& Arg(std::string_view a);
  // One argument that is the concatenation of `a` and `b` (a key from its prefix and name).
  Command& Arg(std::string_view a, std::string_view b);
  // The encoded command; the Command is empty afterwards.
  std::string Take() &&;

 private:
  // Room for `n` more bytes at the end of the command.
  char* room(size_t n);

  std::string bytes_;  // sized ahead of the command, which is its first len_ bytes
  size_t len_ = 0;
};

}  // namespace ondrel::redis
