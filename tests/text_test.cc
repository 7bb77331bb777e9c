/*
 * Unit tests for the text helpers and the system error messages. They cover format's printf-style
 * verbs including the catch-all %v, plus trimming, case mapping and splitting. They also cover
 * escapeUntrusted, which turns control characters, C1 code points, invalid UTF-8 and backslashes
 * into visible escapes and passes other valid UTF-8 through. A table pins the exact outputs, and
 * an exhaustive loop over every two-byte input checks that the escaping rules hold for all pairs.
 */
#include "text.h"

#include <gtest/gtest.h>

#include "error.h"

namespace velmora {
namespace {

// %d and %x accept unsigned and 64-bit arguments alike, %.1f rounds 99.95 up to 100.0, and %x
// prints a negative value as a minus sign followed by the hex of its magnitude, after the literal
// 0x.
TEST(FormatTest, VerbsAsTheMessagesUseThem) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {format("创建文件失败: %v", Error{"open /x: permission denied"}),
       "创建文件失败: open /x: permission denied"},
      {format("HTTP 状态码: %d", 404), "HTTP 状态码: 404"},
      {format("0x%x（非 ext4）", 0x1021994u), "0x1021994（非 ext4）"},
      {format("   进度: %.1f%% (%d/%d MB)\r", 99.95, uint64_t(3), uint64_t(4)),
       "   进度: 100.0% (3/4 MB)\r"},
      {format("%.1f%%", 12.34), "12.3%"},
      {format("%s/%s", "https://a/binary/velmora", "version.txt"),
       "https://a/binary/velmora/version.txt"},
      {format("%d", int64_t(-7)), "-7"},
      {format("%v|%v|%v", "text", 42, 1.5), "text|42|1.5"},
      {format("0x%x", int64_t(-255)), "0x-ff"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(TextTest, TrimCaseAndSplit) {
  EXPECT_EQ(trimSpace(" \t yes \r\n"), "yes");
  EXPECT_EQ(trimSpace(" \n "), "");
  EXPECT_EQ(toLower("YeS"), "yes");
  EXPECT_EQ(toUpper("x86_64"), "X86_64");
  // split keeps empty fields, including the one after a trailing separator; fields splits on runs
  // of whitespace and drops the empty pieces.
  EXPECT_EQ(split("a\n\nb\n", '\n'), (std::vector<std::string_view>{"a", "", "b", ""}));
  EXPECT_EQ(fields("  /dev/sda1 on  /mnt/x\ttype ext4 "),
            (std::vector<std::string_view>{"/dev/sda1", "on", "/mnt/x", "type", "ext4"}));
}

TEST(EscapeUntrustedTest, ControlsInvalidBytesAndBackslashShowEscaped) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"empty", "", ""},
      {"printable ASCII", "HTTP/1.1 302 Found ~!", "HTTP/1.1 302 Found ~!"},
      {"Chinese", "下载失败: 服务器", "下载失败: 服务器"},
      {"four-byte sequence and the highest code point", "\xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
       "\xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"},
      {"NBSP, just past C1", "a\xc2\xa0z", "a\xc2\xa0z"},
      {"terminal escape sequences", "\x1b[2J\x1b]0;owned\x07", "\\x1b[2J\\x1b]0;owned\\x07"},
      {"other C0", "a\0b\tc\rd\ne"s, "a\\x00b\\x09c\\x0dd\\x0ae"},
      {"DEL", "x\x7fy", "x\\x7fy"},
      {"backslash, also before what looks like an escape", "C:\\x1b\\", "C:\\\\x1b\\\\"},
      {"C1 in UTF-8",
       "\xc2\x9b"
       "31m \xc2\x80\xc2\x9f",
       "\\u009b31m \\u0080\\u009f"},
      {"lone bytes", "\xff\x80\xfe", "\\xff\\x80\\xfe"},
      {"overlong forms", "\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},
      {"overlong ESC", "\xc0\x9b", "\\xc0\\x9b"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"cut-off sequence before ASCII and at the end", "\xe4\xb8x\xe4\xb8",
       "\\xe4\\xb8x\\xe4\\xb8"},
      {"cut-off sequence before a valid one", "\xe4\xe4\xb8\x8b", "\\xe4下"},
  };
  for (const Case& c : cases) EXPECT_EQ(escapeUntrusted(c.in), c.want) << c.name;
}

// Whatever two bytes arrive, what is shown holds no control character, raw or as C1 in UTF-8,
// and every backslash starts one of the three escapes.
TEST(EscapeUntrustedTest, NoPairOfBytesGetsThroughRaw) {
  // 65536 inputs in all, each output checked byte by byte.
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const std::string in{char(a), char(b)};
      const std::string out = escapeUntrusted(in);
      for (size_t i = 0; i < out.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(out[i]);
        ASSERT_FALSE(c < 0x20 || c == 0x7f) << a << " " << b;
        // A raw C1 character in UTF-8 is 0xc2 followed by a byte from 0x80 to 0x9f.
        if (c == 0xc2 && i + 1 < out.size()) {
          const unsigned char next = static_cast<unsigned char>(out[i + 1]);
          ASSERT_FALSE(next >= 0x80 && next <= 0x9f) << a << " " << b;
        }
        if (c == '\\') {
          const std::string_view rest = std::string_view(out).substr(i + 1);
          const bool known = rest.starts_with("\\") ||
                             (rest.starts_with("x") && rest.size() >= 3) ||
                             (rest.starts_with("u00") && rest.size() >= 5);
          ASSERT_TRUE(known) << a << " " << b << ": " << out;
          // Skips the escape's body so its hex digits are not checked again as text: a doubled
          // backslash moves 1, "x" moves 3, "u00" moves 5.
          i += rest.starts_with("\\") ? 1 : rest.starts_with("x") ? 3 : 5;
        }
      }
    }
  }
}

TEST(ErrorTest, SysErrorReadsLikeOpPathReason) {
  // The reason is the lower-case system message; an empty path drops both the path and its space.
  EXPECT_EQ(sysError("open", "/nope", ENOENT).message, "open /nope: no such file or directory");
  EXPECT_EQ(sysError("rename", "/a /b", EXDEV).message, "rename /a /b: invalid cross-device link");
  EXPECT_EQ(sysError("pipe", "", EMFILE).message, "pipe: too many open files");
}

}  // namespace
}  // namespace velmora
