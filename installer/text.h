// Small text helpers: Go-style formatting ("%v", "%s", "%d", "%x", "%.1f", "%%"), trimming and
// case folding. Every console line and error message of the installer is built with format().
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace velmora {

struct Error;

// One formatted argument. Strings and errors print their text; integers in decimal or hex.
class FormatArg {
 public:
  enum class Kind { kText, kSigned, kUnsigned, kFloat };

  FormatArg(std::string_view s) : kind_(Kind::kText), text_(s) {}
  FormatArg(const std::string& s) : kind_(Kind::kText), text_(s) {}
  FormatArg(const char* s) : kind_(Kind::kText), text_(s) {}
  FormatArg(const Error& e);
  FormatArg(double d) : kind_(Kind::kFloat), f_(d) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T>, int> = 0>
  FormatArg(T v) : kind_(Kind::kSigned), i_(v) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T>, int> = 0>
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

// Fills `fmt` with `args` in order. Verbs: %v %s %d %x %.Nf and %%. A verb without an argument
// prints "%!v(MISSING)"; extra arguments are ignored.
std::string formatArgs(std::string_view fmt, const std::vector<FormatArg>& args);

template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
  return formatArgs(fmt, std::vector<FormatArg>{FormatArg(args)...});
}

// White space as the C locale knows it: blank, \t, \n, \v, \f, \r.
bool isSpace(char c);
std::string_view trimSpace(std::string_view s);
std::string toLower(std::string_view s);  // ASCII only
std::string toUpper(std::string_view s);  // ASCII only
// Splits at every occurrence of `sep` (empty pieces kept, like Go's strings.Split).
std::vector<std::string_view> split(std::string_view s, char sep);
// Splits at runs of white space; no empty fields.
std::vector<std::string_view> fields(std::string_view s);

}  // namespace velmora
