#pragma once

// Errors as values: a code that callers branch on, and the message that the service's texts
// show. Errors are told apart by code, never by comparing their text.

#include <string>
#include <string_view>
#include <utility>

namespace ondrel {

// What kind of failure an Error is. Callers branch on it (and http::ReplyError maps it to a
// status); the message is for people and logs.
enum class ErrorCode {
  kOk = 0,
  kInvalidArgument,   // the caller's input is wrong; retrying it unchanged fails again
  kNotFound,          // the named thing does not exist
  kConflict,          // the thing exists, or is in a state that refuses the operation
  kUnavailable,       // a dependency (Redis, a file system, a peer) cannot serve now
  kDeadlineExceeded,  // the operation's time ran out
  kBusy,              // a bound of the service (pool, connections) is reached
  kInternal,          // anything else
};

// An error value: either "no error" (the default) or a code with a message. There is
// deliberately no conversion to bool; ask ok() or failed().
class [[nodiscard]] Error {
 public:
  Error() = default;
  // An internal error with this message.
  explicit Error(std::string message) : Error(ErrorCode::kInternal, std::move(message)) {}
  Error(ErrorCode code, std::string message)
      : code_(code == ErrorCode::kOk ? ErrorCode::kInternal : code), message_(std::move(message)) {}

  static Error InvalidArgument(std::string m) {
    return {ErrorCode::kInvalidArgument, std::move(m)};
  }
  static Error NotFound(std::string m) { return {ErrorCode::kNotFound, std::move(m)}; }
  static Error Conflict(std::string m) { return {ErrorCode::kConflict, std::move(m)}; }
  static Error Unavailable(std::string m) { return {ErrorCode::kUnavailable, std::move(m)}; }
  static Error DeadlineExceeded(std::string m) {
    return {ErrorCode::kDeadlineExceeded, std::move(m)};
  }
  static Error Busy(std::string m) { return {ErrorCode::kBusy, std::move(m)}; }
  static Error Internal(std::string m) { return {ErrorCode::kInternal, std::move(m)}; }

  // "context: cause", the cause's message after a colon and a blank; the cause's code.
  static Error Wrap(std::string_view context, const Error& cause) {
    std::string m(context);
    m += ": ";
    m += cause.message_;
    return Error(cause.failed() ? cause.code_ : ErrorCode::kInternal, std::move(m));
  }
  // As Wrap, with a code of the caller's choosing.
  static Error Wrap(ErrorCode code, std::string_view context, const Error& cause) {
    Error e = Wrap(context, cause);
    e.code_ = code == ErrorCode::kOk ? ErrorCode::kInternal : code;
    return e;
  }

  bool ok() const { return code_ == ErrorCode::kOk; }
  bool failed() const { return code_ != ErrorCode::kOk; }
  ErrorCode code() const { return code_; }
  bool Is(ErrorCode c) const { return code_ == c; }
  // Empty for "no error".
  const std::string& message() const { return message_; }

  friend bool operator==(const Error& a, const Error& b) {
    return a.code_ == b.code_ && a.message_ == b.message_;
  }

 private:
  ErrorCode code_ = ErrorCode::kOk;
  std::string message_;
};

inline Error Ok() { return Error(); }

}  // namespace ondrel
