/*
 * Checks that parseVersionInfo reads a manifest of KEY=VALUE lines: which keys it takes for the
 * requested architecture, how spaces, line endings, comments and repeated keys are treated, and
 * the message given for a missing or unusable field.
 */
#include <gtest/gtest.h>

#include "install-in-docker.h"

namespace velmora {
namespace {

TEST(ManifestTest, ReadsThisArchitecturesFieldsAsWritten) {
  // Spaces around keys and values are trimmed and CRLF endings are accepted. Lines starting with
  // "#" are skipped, and so are lines without "=". Keys are case-sensitive, so "version = 1" is
  // not VERSION. The value is everything after the first "=".
  const char* text =
      "# release manifest\r\n"
      "VERSION=27.5.1\r\n"
      "  DOCKER_SHA256 =  AB12cd  \n"
      "BIN_ARM64_SHA256=cd34\n"
      "BIN_X86_64_SHA256=ef56\n"
      "#VERSION=0.0.1\n"
      "version = 1\n"
      "no equals sign here\n"
      "NOTE=a=b\n";
  // The checksum key is chosen by architecture: BIN_ARM64_SHA256 for "arm64". Values keep their
  // letter case, as "AB12cd" shows.
  Result<VersionInfo> arm = parseVersionInfo(text, "arm64");
  ASSERT_TRUE(arm.ok()) << arm.message();
  EXPECT_EQ(arm.value().Version, "27.5.1");
  EXPECT_EQ(arm.value().DockerSHA256, "AB12cd");
  EXPECT_EQ(arm.value().BinSHA256, "cd34");
  EXPECT_EQ(arm.value().Architecture, "arm64");

  Result<VersionInfo> x86 = parseVersionInfo(text, "x86_64");
  ASSERT_TRUE(x86.ok());
  EXPECT_EQ(x86.value().BinSHA256, "ef56");

  // The last of repeated keys wins; the value may hold "=".
  Result<VersionInfo> again =
      parseVersionInfo("VERSION=1\nVERSION=2=b\nDOCKER_SHA256=d\nBIN_ARM64_SHA256=e\n", "arm64");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().Version, "2=b");
}

// Fields are checked in the order VERSION, DOCKER_SHA256, then the architecture's checksum. An
// empty value counts as missing. A version holding "..", a slash, a backslash or a tab is refused,
// and the message repeats the value.
TEST(ManifestTest, MissingAndUnsafeFields) {
  struct {
    const char* text;
    const char* arch;
    const char* error;
  } cases[] = {
      {"DOCKER_SHA256=x\n", "arm64", "version.txt 中缺少 VERSION 字段"},
      {"", "arm64", "version.txt 中缺少 VERSION 字段"},  // both missing: only the first is named
      {"version = 1\nDOCKER_SHA256=x\nBIN_ARM64_SHA256=y", "arm64",
       "version.txt 中缺少 VERSION 字段"},
      {"VERSION=\nDOCKER_SHA256=x\nBIN_ARM64_SHA256=y", "arm64", "version.txt 中缺少 VERSION 字段"},
      {"VERSION=1\nBIN_ARM64_SHA256=y", "arm64", "version.txt 中缺少 DOCKER_SHA256 字段"},
      {"VERSION=1\nDOCKER_SHA256=x\nBIN_ARM64_SHA256=y", "x86_64",
       "version.txt 中缺少 BIN_X86_64_SHA256 字段"},
      {"VERSION=../../etc\nDOCKER_SHA256=x\nBIN_ARM64_SHA256=y", "arm64",
       "version.txt 中的 VERSION 字段无效: ../../etc"},
      {"VERSION=..\nDOCKER_SHA256=x\nBIN_ARM64_SHA256=y", "arm64",
       "version.txt 中的 VERSION 字段无效: .."},
      {"VERSION=1\\2\nDOCKER_SHA256=x\nBIN_ARM64_SHA256=y", "arm64",
       "version.txt 中的 VERSION 字段无效: 1\\2"},
      {"VERSION=1\t2\nDOCKER_SHA256=x\nBIN_ARM64_SHA256=y", "arm64",
       "version.txt 中的 VERSION 字段无效: 1\t2"},
  };
  for (const auto& c : cases) {
    Result<VersionInfo> r = parseVersionInfo(c.text, c.arch);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.message(), c.error) << c.text;
  }
  // A version with dots and dashes is an ordinary version.
  EXPECT_TRUE(
      parseVersionInfo("VERSION=1.2-rc.1\nDOCKER_SHA256=x\nBIN_ARM64_SHA256=y", "arm64").ok());
}

}  // namespace
}  // namespace velmora
