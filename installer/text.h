// Small text helpers: message formatting ("%v", "%s", "%d", "%x", "%.1f", "%%"), trimming and
// case folding. Every console line and error message of the installer is built with format(),
// whose format string is checked when the program is built: a verb without its argument, an
// argument without its verb, an unknown verb or an argument that does not fit its verb (an error
// value takes %v only) is a compile error.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace velmora {

// Anything that carries its text in a `message` member (an error value) prints that text.
template <class T>
concept HasMessage = requires(const T& t) {
  { t.message } -> std::convertible_to<std::string_view>;
};

// One formatted argument. Strings and errors print their text; integers in decimal or hex.
class FormatArg {
 public:
  enum class Kind { kText, kSigned, kUnsigned, kFloat };

  FormatArg(std::string_view s) : kind_(Kind::kText), text_(s) {}
  FormatArg(const std::string& s) : kind_(Kind::kText), text_(s) {}
  FormatArg(const char* s) : kind_(Kind::kText), text_(s) {}
  template <HasMessage E>
  FormatArg(const E& e) : kind_(Kind::kText), text_(e.message) {}
  FormatArg(double d) : kind_(Kind::kFloat), f_(d) {}
  template <std::signed_integral T>
  FormatArg(T v) : kind_(Kind::kSigned), i_(v) {}
  template <std::unsigned_integral T>
  FormatArg(T v) : kind_(Kind::kUnsigned), u_(v) {}

  // Appends this argument for the verb ('v', 's', 'd', 'x' or 'f'; precision only for 'f').
  void appendTo(std::string& out, char verb, int precision) const;

 private:
  Kind kind_;
  std::string_view text_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
};

namespace format_check {

enum class ArgClass { kText, kError, kInteger, kFloat };

template <class T>
consteval ArgClass classOf() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::same_as<U, bool> || std::same_as<U, char>) {
    static_assert(!std::same_as<U, U>, "format: bool and char arguments are not supported");
    return ArgClass::kText;
  } else if constexpr (std::integral<U>) {
    return ArgClass::kInteger;
  } else if constexpr (std::floating_point<U>) {
    return ArgClass::kFloat;
  } else if constexpr (HasMessage<U>) {
    return ArgClass::kError;  // a cause goes in with %v, which says it is one
  } else {
    static_assert(std::constructible_from<FormatArg, const T&>,
                  "format: argument of a type that cannot be printed");
    return ArgClass::kText;
  }
}

// Not constexpr on purpose: reaching one of these while checking a format string makes the
// check fail to compile, and the compiler names the function in its message.
void formatHasMoreVerbsThanArguments();
void formatHasMoreArgumentsThanVerbs();
void formatHasUnknownVerbOrDanglingPercent();
void formatArgumentDoesNotFitItsVerb();

template <size_t N>
consteval void check(std::string_view fmt, const std::array<ArgClass, N>& args) {
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') continue;
    if (++i == fmt.size()) formatHasUnknownVerbOrDanglingPercent();
    char verb = fmt[i];
    if (verb == '%') continue;
    if (verb == '.') {
      while (i + 1 < fmt.size() && fmt[i + 1] >= '0' && fmt[i + 1] <= '9') ++i;
      if (++i == fmt.size()) formatHasUnknownVerbOrDanglingPercent();
      verb = fmt[i];
      if (verb != 'f') formatHasUnknownVerbOrDanglingPercent();
    }
    if (verb != 'v' && verb != 's' && verb != 'd' && verb != 'x' && verb != 'f') {
      formatHasUnknownVerbOrDanglingPercent();
    }
    if (next == N) formatHasMoreVerbsThanArguments();
    const ArgClass arg = args[next++];
    const bool fits = verb == 'v' || (verb == 's' && arg == ArgClass::kText) ||
                      ((verb == 'd' || verb == 'x') && arg == ArgClass::kInteger) ||
                      (verb == 'f' && arg == ArgClass::kFloat);
    if (!fits) formatArgumentDoesNotFitItsVerb();
  }
  if (next != N) formatHasMoreArgumentsThanVerbs();
}

}  // namespace format_check

// A format string checked at compile time against the types of its arguments.
template <class... Args>
class FormatString {
 public:
  template <class S>
  requires std::convertible_to<const S&, std::string_view>
  consteval FormatString(const S& s) : text_(s) {
    format_check::check(text_, std::array<format_check::ArgClass, sizeof...(Args)>{
                                   format_check::classOf<Args>()...});
  }
  constexpr std::string_view get() const { return text_; }

 private:
  std::string_view text_;
};

// The format string type for arguments `Args` (they are deduced from the arguments only).
template <class... Args>
using FormatFor = FormatString<std::type_identity_t<Args>...>;

namespace format_check {
// Fills a format that check() accepted with `args` in order.
std::string fill(std::string_view fmt, const std::vector<FormatArg>& args);
}  // namespace format_check

template <class... Args>
std::string format(FormatFor<Args...> fmt, const Args&... args) {
  return format_check::fill(fmt.get(), std::vector<FormatArg>{FormatArg(args)...});
}

// How durationText writes a length of time.
enum class DurationStyle {
  kLimit,     // whole seconds as "120 s", anything else in milliseconds ("300 ms")
  kTenths,    // to the nearest tenth of a second: "120 s", "0.3 s"
  kMeasured,  // always one decimal: "12.0 s"
};
std::string durationText(std::chrono::nanoseconds d, DurationStyle style = DurationStyle::kLimit);

// "2026-12-17 15:30:05 UTC" for seconds since the epoch.
std::string utcText(int64_t seconds);

// White space as the C locale knows it: blank, \t, \n, \v, \f, \r.
bool isSpace(char c);
std::string_view trimSpace(std::string_view s);
std::string toLower(std::string_view s);  // ASCII only
std::string toUpper(std::string_view s);  // ASCII only
// A system's message as ours read: "Connection refused" -> "connection refused"; an initialism
// at the start ("TLS ...", "EOF") stays as it is.
std::string lowerFirstLetter(std::string_view s);
// The PEM blocks labelled `label` ("CERTIFICATE", "PUBLIC KEY") in `text`, each from its BEGIN
// line to the end of its END line. A BEGIN without its END ends the scan; `*unterminated` (when
// given) tells whether that happened.
std::vector<std::string_view> pemBlocks(std::string_view text, std::string_view label,
                                        bool* unterminated = nullptr);
// Splits at every occurrence of `sep` (empty pieces kept).
std::vector<std::string_view> split(std::string_view s, char sep);
// Splits at runs of white space; no empty fields.
std::vector<std::string_view> fields(std::string_view s);

// Text from the network made safe to show on a terminal: control characters (C0, DEL and the C1
// code points U+0080..U+009F), bytes that are not valid UTF-8 and the backslash itself are
// written as visible escapes ("\x1b", "\u009b", "\\"); printable UTF-8 passes unchanged.
std::string escapeUntrusted(std::string_view s);

}  // namespace velmora
