#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::text {

// Decodes one UTF-8 character at s[i]: sets `len` to the bytes consumed (1 for an invalid byte)
// and returns the scalar value, or -1 for an invalid byte.
int32_t DecodeRune(std::string_view s, size_t i, size_t& len);
// Appends the UTF-8 encoding of `cp`.
void AppendRune(std::string& out, int32_t cp);
// Invalid bytes replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

// Unicode simple lower-case mapping, character by character; invalid bytes become U+FFFD.
std::string ToLower(std::string_view s);
// Case-insensitive key comparison: each character mapped to the upper case of its lower case.
bool EqualFold(std::string_view a, std::string_view b);

// Trims Unicode white space from both ends (stops at an invalid byte).
std::string_view TrimSpace(std::string_view s);
// Splits at every `sep`, keeping empty parts; "" gives one empty part.
std::vector<std::string> Split(std::string_view s, std::string_view sep);

// Base-10 signed 64-bit integer: optional sign, one or more digits, nothing else.
std::optional<int64_t> ParseInt(std::string_view s);
// Unsigned 64-bit: digits only.
std::optional<uint64_t> ParseUint(std::string_view s);
// One JSON integer literal within 64 bits, optionally surrounded by JSON white space;
// "null" gives 0; anything else gives nullopt.
std::optional<int64_t> ParseJSONInt(std::string_view s);

// %q: the text in double quotes with escapes.
std::string Quote(std::string_view s);
// %.1f: one decimal, rounded from the exact binary value, ties to even.
std::string FormatFixed1(double v);

// `s` for a log line: LF, CR and TAB as \n \r \t, other control bytes as \xhh, the rest
// unchanged, so a decoded %0A in a client's path cannot end the line and forge another.
std::string EscapeControl(std::string_view s);
void AppendEscapeControl(std::string& out, std::string_view s);

}  // namespace ondrel::text
