/*
 * Runs the formatter and the small text helpers. format() builds one FormatArg per argument, and
 * fill walks the already checked format string, handing each verb to the next argument's appendTo.
 * appendTo picks decimal, hex, fixed or general form from the verb and the stored kind. The other
 * functions stand alone; those returning string_views return pieces of their input, which must
 * outlive them.
 */
#include "text.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace velmora {

void FormatArg::appendTo(std::string& out, char verb, int precision) const {
  char buf[64];
  switch (kind_) {
    case Kind::kText:
      out.append(text_);
      return;
    case Kind::kSigned:
      if (verb == 'x') {
        // A negative value prints as a sign and then its magnitude, e.g. -255 with %x gives "-ff".
        // The unsigned subtraction also gives the magnitude of INT64_MIN, 8000000000000000.
        if (i_ < 0) {
          out.push_back('-');
          std::snprintf(buf, sizeof buf, "%" PRIx64, uint64_t(0) - uint64_t(i_));
        } else {
          std::snprintf(buf, sizeof buf, "%" PRIx64, uint64_t(i_));
        }
      } else {
        std::snprintf(buf, sizeof buf, "%" PRId64, i_);
      }
      break;
    case Kind::kUnsigned:
      // %x prints hex; every other verb, %d and %v, prints decimal.
      std::snprintf(buf, sizeof buf, verb == 'x' ? "%" PRIx64 : "%" PRIu64, u_);
      break;
    case Kind::kFloat:
      // Only %f uses the precision, 6 by default. %v uses %g, e.g. 0.5 gives "0.5" and 1e7 gives
      // "1e+07".
      if (verb == 'f') {
        std::snprintf(buf, sizeof buf, "%.*f", precision < 0 ? 6 : precision, f_);
      } else {
        std::snprintf(buf, sizeof buf, "%g", f_);
      }
      break;
  }
  out.append(buf);
}

// fill relies on check() and does not validate again, but it still stops cleanly on a malformed
// format instead of reading past its end.
std::string format_check::fill(std::string_view fmt, const std::vector<FormatArg>& args) {
  std::string out;
  out.reserve(fmt.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    // A '%' as the last character is copied as it is.
    if (c != '%' || i + 1 == fmt.size()) {
      out.push_back(c);
      continue;
    }
    char verb = fmt[++i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    int precision = -1;
    // Precision digits are read one at a time: "%.12f" gives 12. A format that ends right after
    // the digits stops the output there.
    if (verb == '.') {
      precision = 0;
      while (i + 1 < fmt.size() && fmt[i + 1] >= '0' && fmt[i + 1] <= '9') {
        precision = precision * 10 + (fmt[++i] - '0');
      }
      if (i + 1 == fmt.size()) break;
      verb = fmt[++i];
    }
    // A verb with no argument left prints nothing.
    if (next < args.size()) args[next++].appendTo(out, verb, precision);
  }
  return out;
}

std::string durationText(std::chrono::nanoseconds d, DurationStyle style) {
  switch (style) {
    case DurationStyle::kLimit: {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
      // Milliseconds are truncated: 1500 ms gives "1500 ms", 120000 ms gives "120 s", and 999 µs
      // gives 0 ms, so "0 s".
      if (ms % 1000 == 0) return format("%d s", ms / 1000);
      return format("%d ms", ms);
    }
    case DurationStyle::kTenths: {
      // Rounded to tenths, with negatives clamped to 0: 0.26 s gives 3 tenths, "0.3 s"; 119.96 s
      // gives 1200, "120 s".
      const long long tenths =
          std::max<long long>(0, std::llround(std::chrono::duration<double>(d).count() * 10));
      if (tenths % 10 == 0) return format("%d s", tenths / 10);
      return format("%.1f s", double(tenths) / 10);
    }
    case DurationStyle::kMeasured:
      break;
  }
  // kMeasured, and any value outside the enum, print one decimal.
  return format("%.1f s", std::chrono::duration<double>(d).count());
}

std::string utcText(int64_t seconds) {
  const time_t t = time_t(seconds);
  struct tm tm {};
  // A time gmtime_r cannot convert is shown as plain seconds instead.
  if (gmtime_r(&t, &tm) == nullptr) return format("%d s since 1970", seconds);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string toLower(std::string_view s) {
  std::string r(s);
  for (char& c : r) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return r;
}

std::string lowerFirstLetter(std::string_view s) {
  std::string out(s);
  const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  // The first letter is lowered only when the second is not upper case: "Connection" gives
  // "connection", "TLS" stays, and a lone "A" gives "a".
  if (!out.empty() && upper(out[0]) && !(out.size() > 1 && upper(out[1]))) {
    out[0] = char(out[0] - 'A' + 'a');
  }
  return out;
}

std::vector<std::string_view> pemBlocks(std::string_view text, std::string_view label,
                                        bool* unterminated) {
  const std::string begin = "-----BEGIN " + std::string(label) + "-----";
  const std::string end = "-----END " + std::string(label) + "-----";
  std::vector<std::string_view> blocks;
  if (unterminated != nullptr) *unterminated = false;
  size_t pos = 0;
  // Each search resumes after the last END, so blocks never overlap, and text outside blocks is
  // skipped.
  while ((pos = text.find(begin, pos)) != std::string_view::npos) {
    size_t stop = text.find(end, pos + begin.size());
    if (stop == std::string_view::npos) {
      if (unterminated != nullptr) *unterminated = true;
      break;
    }
    stop += end.size();
    blocks.push_back(text.substr(pos, stop - pos));
    pos = stop;
  }
  return blocks;
}

std::string toUpper(std::string_view s) {
  std::string r(s);
  for (char& c : r) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return r;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // The loop runs to s.size(), so the piece after the last separator is always pushed: "a,,b"
  // gives {"a","","b"}, "a," gives {"a",""}, and "" gives {""}.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    // A run of trailing space leaves an empty field that is not pushed, so "" and "  " give no
    // fields.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

namespace {

// The length of the valid UTF-8 sequence at the start of `s` (shortest form, no surrogates, at
// most U+10FFFF) and its code point; 0 when it is not one.
size_t utf8Sequence(std::string_view s, uint32_t& codePoint) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  size_t len;
  uint32_t min;
  // C0 and C1 leads (overlong two-byte forms) and leads above F4 are refused here. Overlong three-
  // and four-byte forms are caught by the min check below.
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
    min = 0x80;
    codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    min = 0x800;
    codePoint = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    min = 0x10000;
    codePoint = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is not valid.
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (byte(i) & 0x3F);
  }
  // E0 80 80 decodes to 0, below 0x800, and is rejected; ED A0 80 decodes to D800, a surrogate,
  // and is rejected too.
  if (codePoint < min || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
    return 0;
  }
  return len;
}

}  // namespace

std::string escapeUntrusted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  // "\x1b" for a byte, "\u009b" for a C1 code point.
  const auto escape = [&out](const char* intro, uint32_t v) {
    out += intro;
    out.push_back(kHex[(v >> 4) & 0xF]);
    out.push_back(kHex[v & 0xF]);
  };
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0;
    size_t len = 1;
    // The backslash is doubled so a literal "\x1b" in the input cannot pass for an escape.
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7F) {
      out.push_back(char(c));
    } else if (c < 0x80) {  // C0 and DEL
      escape("\\x", c);
    } else if ((len = utf8Sequence(s.substr(i), cp)) == 0) {  // this byte alone is not UTF-8
      escape("\\x", c);
      len = 1;
    } else if (cp <= 0x9F) {  // C1
      escape("\\u00", cp);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace velmora
