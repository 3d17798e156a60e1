/*
 * Carries either a value or an Error out of an operation that can fail, without exceptions. A
 * function returns its value or `fail(...)` directly through the implicit constructors, and the
 * caller tests ok() before reading either side.
 */
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vlmr {

// The failure side of every fallible operation: one text, already in the
// form the user or the caller's caller will see.
struct Error {
  std::string text;
};

inline Error fail(std::string text) { return Error{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  // The alternative is chosen by index, so ok() needs to look at nothing but that index.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  // Moves the value out of an expiring Result, which lets move-only types be returned.
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const { return std::get<1>(v_).text; }
  Error take_error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

// Success has no value to hold, so an empty optional means success and `return {}` reports it.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Call this after ok() has returned false: the optional is read without a check.
  const std::string& error() const { return error_->text; }
  Error take_error() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace vlmr
