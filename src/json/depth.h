#pragma once

// How deep a JSON value may nest. The reader keeps its own stack of open values, but a value is
// copied and freed by recursion, one call chain per level, on the stack of whoever holds it: a
// request coroutine or a thread. The limit keeps the deepest value's walk inside that stack.

#include <algorithm>
#include <cstddef>

namespace ondrel::json {

// The stack of the code that reads JSON: a request coroutine's (http/coroutine.h takes its size
// from here) and a thread's default.
inline constexpr size_t kReaderStack = 8u << 20;
// Kept for what runs beneath the value's walks: the server, routing, the handler and the
// buffers of the body and the reader.
inline constexpr size_t kStackReserve = 1u << 20;
// The most stack one level may take: the most bench/json_depth.cc measured (parse, copy and free
// of nested arrays and objects: 552 bytes a level in the sanitizer build, whose frames carry
// redzones, 192 in the release build), and a third more for a margin.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr size_t kStackPerLevel = 736;
#else
inline constexpr size_t kStackPerLevel = 256;
#endif
// Values nested deeper are refused ("invalid JSON: ..."). Never more than the 10 000 levels the
// reader has always taken.
inline constexpr int kMaxDepth =
    static_cast<int>(std::min<size_t>(10000, (kReaderStack - kStackReserve) / kStackPerLevel));

}  // namespace ondrel::json
