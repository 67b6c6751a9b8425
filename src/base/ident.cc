/*
 * Makes random identifiers and encodes bytes or integers as compact text or binary strings, each
 * function standing on its own with no state shared between threads.
 */
#include "base/ident.h"

#include <sys/random.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cerrno>
#include <cstdlib>

namespace ondrel::ident {

std::string NewUUID() {
  // The generator seeds from the system's secure source and sets the version and variant bits.
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

std::string Base32(std::string_view bytes) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  // Rounds up to whole 5-bit groups: 16 bytes are 128 bits and need 26 characters.
  out.reserve((bytes.size() * 8 + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : bytes) {
    // Old bits may fall off the top of `acc`, since at most 4 unread bits are carried into the
    // next byte.
    acc = (acc << 8) | static_cast<uint8_t>(ch);
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(acc >> bits) & 0x1F]);
    }
  }
  // Leftover bits are padded with zeros on the right: the byte 0xFF gives 31 and then 28, written
  // "74".
  if (bits > 0) out.push_back(kAlphabet[(acc << (5 - bits)) & 0x1F]);
  return out;
}

std::string Uvarint(uint64_t v) {
  std::string out;
  // Low groups go first, with the top bit marking that more follow: 300 becomes 0xAC 0x02, and 0
  // is a single zero byte.
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    auto b = static_cast<uint8_t>(ch);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    // getrandom may return fewer bytes than asked for, so each call continues where the last one
    // stopped.
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Without a secure source no identifier can be trusted; there is no sane fallback.
      std::abort();
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

}  // namespace ondrel::ident
