#include "text.h"

#include <cinttypes>
#include <cstdio>

namespace velmora {

void FormatArg::appendTo(std::string& out, char verb, int precision) const {
  char buf[64];
  switch (kind_) {
    case Kind::kText:
      out.append(text_);
      return;
    case Kind::kSigned:
      if (verb == 'x') {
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
      std::snprintf(buf, sizeof buf, verb == 'x' ? "%" PRIx64 : "%" PRIu64, u_);
      break;
    case Kind::kFloat:
      if (verb == 'f') {
        std::snprintf(buf, sizeof buf, "%.*f", precision < 0 ? 6 : precision, f_);
      } else {
        std::snprintf(buf, sizeof buf, "%g", f_);
      }
      break;
  }
  out.append(buf);
}

std::string format_check::fill(std::string_view fmt, const std::vector<FormatArg>& args) {
  std::string out;
  out.reserve(fmt.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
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
    if (verb == '.') {
      precision = 0;
      while (i + 1 < fmt.size() && fmt[i + 1] >= '0' && fmt[i + 1] <= '9') {
        precision = precision * 10 + (fmt[++i] - '0');
      }
      if (i + 1 == fmt.size()) break;
      verb = fmt[++i];
    }
    if (next < args.size()) args[next++].appendTo(out, verb, precision);
  }
  return out;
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
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace velmora
