// Error values. An operation returns success or one Error: the message text that the console
// shows, and a code that says what kind of fault it is. A cause is embedded into the caller's
// message as text ("创建文件失败: %v"), and its code travels with it: errorf() gives the new error
// the code of the first Error among its arguments. Decisions read the code, never the text.
//
// Codes come from errno (std::generic_category), Asio and OpenSSL (their own categories, as the
// network layer meets them), and the installer's own category below for faults no system call
// reports.
#pragma once

#include <cerrno>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "text.h"

namespace velmora {

// The installer's own kinds of fault.
enum class Errc {
  kHttpFraming = 1,  // a response that breaks HTTP/1.1 or one of our bounds
  kHttpStatus,       // a final status other than the one asked for
  kTransferCut,      // the connection ended before the body did
  kTimeout,          // nothing within the read limit, or the request limit reached
  kCertificate,      // the server's certificate was refused
  kDigestMismatch,   // a file whose SHA-256 is not the manifest's
  kArchive,          // a fault in the tar archive
  kManifest,         // a release manifest that cannot be used
  kSignature,        // a manifest signature that is missing, malformed or wrong
  kTooLarge,         // more than a fixed limit allows
  kGzip,             // gzip data that cannot be decoded
  kStaleConnection,  // a kept-alive connection the server had closed before the request
  kLengthTooLarge,   // a length announced beyond a fixed limit, refused before the body is read
  kTooSlow,          // an attempt that received too little while another mirror was left
};
const std::error_category& installerCategory();
inline std::error_code make_error_code(Errc e) { return {int(e), installerCategory()}; }

}  // namespace velmora

template <>
struct std::is_error_code_enum<velmora::Errc> : std::true_type {};

namespace velmora {

struct Error {
  Error() = default;
  explicit Error(std::string text, std::error_code c = {}) : message(std::move(text)), code(c) {}

  std::string message;
  std::error_code code;  // empty where nothing decides on it
};

namespace error_detail {
template <class T>
std::error_code codeOf(const T& arg) {
  if constexpr (std::same_as<T, Error>) {
    return arg.code;
  } else {
    (void)arg;
    return {};
  }
}
}  // namespace error_detail

// Builds an error from a format, e.g. errorf("HTTP 请求失败: %v", cause); its code is that of the
// first Error argument.
template <class... Args>
Error errorf(FormatFor<Args...> fmt, const Args&... args) {
  std::error_code code;
  ((code = code ? code : error_detail::codeOf(args)), ...);
  return Error{format<Args...>(fmt, args...), code};
}
// The same with a code of its own, e.g. errorf(Errc::kHttpStatus, "HTTP 状态码: %d", 404).
template <class... Args>
Error errorf(std::error_code code, FormatFor<Args...> fmt, const Args&... args) {
  return Error{format<Args...>(fmt, args...), code};
}

// The code of an errno value.
inline std::error_code errnoCode(int err) { return {err, std::generic_category()}; }

// The platform's text for an errno value, in lower case as in "no such file or directory".
std::string errnoText(int err);
// "op path: reason", e.g. "open /data/x: permission denied"; "op: reason" without a path. The
// code is `err`.
Error sysError(std::string_view op, std::string_view path, int err = errno);

// What the installer decides on.
bool isTransferFault(const Error& e);  // cut, reset or timed out: bytes may have arrived
bool isLink(const Error& e);           // a symbolic link where none may be

// A symbolic link where none may be, with the code isLink() knows: "<subject>: <link> is a
// symbolic link" ("/a/b/c: /a/b is a symbolic link"), or "<subject>: is a symbolic link" when the
// subject itself is the link ("open /a/b: is a symbolic link").
Error linkError(std::string_view subject, std::string_view link = {});

// Success (empty) or an Error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error e) : err_(std::move(e)) {}

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  // On success: an empty Error.
  const Error& error() const;
  const std::string& message() const { return error().message; }
  std::error_code code() const { return ok() ? std::error_code() : err_->code; }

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
