/*
 * Lets a function return one object that holds either its value or the reason it failed. Both
 * constructors are implicit, so a plain return of either works, and callers test ok() before they
 * read the value.
 */
#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "base/error.h"

namespace ondrel {

// Either a value or a failed Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}     // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {  // NOLINT
    assert(std::get<1>(v_).failed());
  }

  bool ok() const { return v_.index() == 0; }
  bool failed() const { return v_.index() == 1; }

  // Requires ok(): on a failed Result std::get throws std::bad_variant_access, and so do -> and *,
  // which come through here.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // The error; "no error" when ok().
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace ondrel
