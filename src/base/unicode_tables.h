#pragma once

#include <cstdint>

// Unicode character tables, generated into unicode_lower.cc by scripts/gen_unicode_tables.py.
namespace ondrel::text::detail {

// Simple (one-to-one, context-free) case mappings; a code point without one maps to itself.
int32_t SimpleLower(int32_t cp);
int32_t SimpleUpper(int32_t cp);
// Letters, marks, numbers, punctuation, symbols and the ASCII blank.
bool IsPrint(int32_t cp);

}  // namespace ondrel::text::detail
