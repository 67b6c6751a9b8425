#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace ondrel {

// An error value: either "no error" (the default) or a message. There is deliberately no
// conversion to bool; ask ok() or failed().
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message) : failed_(true), message_(std::move(message)) {}

  // "context: cause", the cause's message after a colon and a blank.
  static Error Wrap(std::string_view context, const Error& cause) {
    std::string m(context);
    m += ": ";
    m += cause.message_;
    return Error(std::move(m));
  }

  bool ok() const { return !failed_; }
  bool failed() const { return failed_; }
  // Empty for "no error".
  const std::string& message() const { return message_; }

  friend bool operator==(const Error& a, const Error& b) {
    return a.failed_ == b.failed_ && a.message_ == b.message_;
  }

 private:
  bool failed_ = false;
  std::string message_;
};

inline Error Ok() { return Error(); }

}  // namespace ondrel
