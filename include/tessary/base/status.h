#pragma once

// The one shape of a failure that crosses a layer or a module: a code to branch on and a message
// for people. Status is the outcome of a call that returns nothing else; Result<T> holds either a T
// or a failed Status. Values, not exceptions. Plain values: safe to use from any thread that owns
// them.

#include <cassert>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace tessary {

// The kinds of failure callers tell apart. Keep it small: a new code earns its place only when
// some caller branches on it.
enum class StatusCode {
  ok,
  // The caller's value was refused (a setting, a file that is not a regular file, a document).
  invalidArgument,
  // The system refused: a file or its attributes could not be read or written, a pipe or a
  // process could not be made.
  ioError,
};

class [[nodiscard]] Status {
 public:
  // Success.
  Status() = default;

  static Status invalidArgument(std::string message) { return Status(StatusCode::invalidArgument, std::move(message)); }
  static Status ioError(std::string message) { return Status(StatusCode::ioError, std::move(message)); }

  bool ok() const { return code_ == StatusCode::ok; }
  StatusCode code() const { return code_; }
  // The sentence a person reads; empty for success, and may be empty for a failure whose code
  // says all the caller needs.
  const std::string& message() const& { return message_; }
  std::string message() && { return std::move(message_); }

  bool operator==(const Status&) const = default;

 private:
  Status(StatusCode code, std::string message) : code_(code), message_(std::move(message)) {}

  StatusCode code_ = StatusCode::ok;
  std::string message_;
};

// A T, or the failed Status that stands in its place. Built implicitly from either, so a function
// returns `value` or `Status::ioError(...)` alike.
template <typename T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::remove_cv_t<T>, Status>, "a Result of a Status is a Status");

 public:
  Result(T value) : value_(std::move(value)) {}
  // `status` must be a failure: a success without its value has nothing to hold.
  Result(Status status) : status_(std::move(status)) { assert(!status_.ok()); }

  bool ok() const { return value_.has_value(); }

  // The failure; success when there is a value.
  const Status& status() const& { return status_; }
  Status status() && { return std::move(status_); }

  // The value; only when ok().
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return *std::move(value_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  // A std::variant would do, but GCC 12 warns falsely of uninitialized strings in it.
  std::optional<T> value_;
  Status status_;
};

}  // namespace tessary
