#include "text.h"

#include <gtest/gtest.h>

#include "error.h"

namespace velmora {
namespace {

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
  EXPECT_EQ(split("a\n\nb\n", '\n'), (std::vector<std::string_view>{"a", "", "b", ""}));
  EXPECT_EQ(fields("  /dev/sda1 on  /mnt/x\ttype ext4 "),
            (std::vector<std::string_view>{"/dev/sda1", "on", "/mnt/x", "type", "ext4"}));
}

TEST(ErrorTest, SysErrorReadsLikeOpPathReason) {
  EXPECT_EQ(sysError("open", "/nope", ENOENT).message, "open /nope: no such file or directory");
  EXPECT_EQ(sysError("rename", "/a /b", EXDEV).message, "rename /a /b: invalid cross-device link");
  EXPECT_EQ(sysError("pipe", "", EMFILE).message, "pipe: too many open files");
}

}  // namespace
}  // namespace velmora
