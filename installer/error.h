// Error values. An operation returns success or one Error carrying its message text; a cause is
// embedded into the caller's message as text ("创建文件失败: %v"), never kept as an object.
#pragma once

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "text.h"

namespace velmora {

struct Error {
  std::string message;
};

// Builds an error from a format, e.g. errorf("HTTP 状态码: %d", 404).
template <class... Args>
Error errorf(FormatFor<Args...> fmt, const Args&... args) {
  return Error{format<Args...>(fmt, args...)};
}

// The platform's text for an errno value, in lower case as in "no such file or directory".
std::string errnoText(int err);
// "op path: reason", e.g. "open /data/x: permission denied"; "op: reason" without a path.
Error sysError(std::string_view op, std::string_view path, int err = errno);

// Success (empty) or an Error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error e) : err_(std::move(e)) {}

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }
  const std::string& message() const { return err_->message; }

 private:
  std::optional<Error> err_;
};

// A value or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const T& value() const& { return std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const Error& error() const { return std::get<1>(v_); }
  const std::string& message() const { return std::get<1>(v_).message; }
  Status status() const { return ok() ? Status() : Status(error()); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace velmora
