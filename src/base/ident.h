#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ondrel::ident {

// Version 4 UUID text, 36 lower-case characters.
std::string NewUUID();
// RFC 4648 base32, lower case, no padding.
std::string Base32(std::string_view bytes);
// Unsigned LEB128.
std::string Uvarint(uint64_t v);
// Lower-case hex of the bytes.
std::string Hex(std::string_view bytes);
// n random bytes from the system's secure source.
std::string RandomBytes(size_t n);

}  // namespace ondrel::ident
