#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace ondrel::redis {

using Clock = std::chrono::steady_clock;
// The moment by which a whole operation (all of its commands) must have its replies.
using Deadline = Clock::time_point;

inline Deadline After(std::chrono::milliseconds d) { return Clock::now() + d; }

// One reply, owning its data. Error replies of the server arrive as values of type kError
// (the text in `str`); transport failures never become a Reply, they are the Error of the call.
struct Reply {
  enum class Type { kNil, kStatus, kError, kInteger, kString, kArray };

  Type type = Type::kNil;
  int64_t integer = 0;
  std::string str;              // kStatus, kError, kString
  std::vector<Reply> elements;  // kArray

  bool IsNil() const { return type == Type::kNil; }
  bool IsError() const { return type == Type::kError; }
  bool IsString() const { return type == Type::kString || type == Type::kStatus; }
  bool IsInteger() const { return type == Type::kInteger; }
  bool IsArray() const { return type == Type::kArray; }
};

// Transport error texts shared by the pool and the subscriber.
inline constexpr char kErrClosed[] = "redis: client is closed";
inline constexpr char kErrTimeout[] = "i/o timeout";
inline constexpr char kErrDeadline[] = "context deadline exceeded";
inline constexpr char kErrEOF[] = "EOF";
inline constexpr char kErrProtocol[] = "redis: protocol error";
inline constexpr char kErrCanceled[] = "context canceled";

// The transport errors with their codes: a connection that is closed, ended, garbled or was
// never made is unavailable; a wait that ran out of time exceeded its deadline.
inline Error ClosedError() { return Error::Unavailable(kErrClosed); }
inline Error EOFError() { return Error::Unavailable(kErrEOF); }
inline Error ProtocolError() { return Error::Unavailable(kErrProtocol); }
inline Error CanceledError() { return Error::Unavailable(kErrCanceled); }
inline Error TimeoutError() { return Error::DeadlineExceeded(kErrTimeout); }
inline Error DeadlineError() { return Error::DeadlineExceeded(kErrDeadline); }

}  // namespace ondrel::redis
