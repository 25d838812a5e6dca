#pragma once
// Errors as values: a Result holds either a value or an error text.
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace qyx {

// What kind of failure an error is, for the code that branches on it (the text stays for logs).
enum class ErrorKind : uint8_t {
  kOther,
  kTimeout,  // nothing arrived within the time allowed
  kClosed,   // the handle or device was closed or is gone from this side
  kDevice,   // the device or its driver refused the call
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::kOther;
};

template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const std::string& error() const { return std::get<1>(v_).message; }
  ErrorKind errorKind() const { return std::get<1>(v_).kind; }

 private:
  std::variant<T, Error> v_;
};

// Result of an operation with no value: empty on success.
class Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error.message)), kind_(error.kind), failed_(true) {}  // NOLINT
  static Status Ok() { return {}; }
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }
  ErrorKind errorKind() const { return kind_; }

 private:
  std::string error_;
  ErrorKind kind_ = ErrorKind::kOther;
  bool failed_ = false;
};

}  // namespace qyx
