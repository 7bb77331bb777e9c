// The release manifest: parsing, the version rule, and reading it from mirrors (real TLS servers on
// 127.0.0.1) with its size cap.
#include "manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config.h"
#include "console.h"
#include "download_lines.h"
#include "test_util.h"
#include "tls_test_server.h"

namespace velmora {
namespace {

using velmora::testing::Exchange;
using velmora::testing::gzipCompress;
using velmora::testing::httpResponse;
using velmora::testing::ScopedPath;
using velmora::testing::ServedRequest;
using velmora::testing::StdoutCapture;
using velmora::testing::TempDir;
using velmora::testing::TestCert;
using velmora::testing::TlsTestServer;

TEST(ParseVersionInfoTest, ReadsThisArchitecturesFieldsAsWritten) {
  const char* text =
      "# release manifest\r\n"
      "VERSION=27.5.1\r\n"
      "  DOCKER_SHA256 =  AB12cd  \n"
      "BIN_ARM64_SHA256=cd34\n"
      "BIN_X86_64_SHA256=ef56\n"
      "#VERSION=0.0.1\n"
      "version = 1\n"
      "no equals sign here\n"
      "NOTE=a=b";  // a last line without "\n" counts
  Result<VersionInfo> arm = parseVersionInfo(text, "arm64");
  ASSERT_TRUE(arm.ok()) << arm.message();
  EXPECT_EQ(arm.value().Version, "27.5.1");
  EXPECT_EQ(arm.value().DockerSHA256, "AB12cd");
  EXPECT_EQ(arm.value().BinSHA256, "cd34");
  EXPECT_EQ(arm.value().Architecture, "arm64");

  Result<VersionInfo> x86 = parseVersionInfo(text, "x86_64");
  ASSERT_TRUE(x86.ok());
  EXPECT_EQ(x86.value().BinSHA256, "ef56");

  // The last of repeated keys wins, also over an empty value; a value may hold "=".
  Result<VersionInfo> again = parseVersionInfo(
      "VERSION=1\nDOCKER_SHA256=\nDOCKER_SHA256=d=e\nBIN_ARM64_SHA256=x\nBIN_ARM64_SHA256=y",
      "arm64");
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_EQ(again.value().DockerSHA256, "d=e");
  EXPECT_EQ(again.value().BinSHA256, "y");
}

TEST(ParseVersionInfoTest, MissingFields) {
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
      {"VERSION=1\nDOCKER_SHA256=x\nVERSION=  \nBIN_ARM64_SHA256=y", "arm64",
       "version.txt 中缺少 VERSION 字段"},
      {"VERSION=1\nBIN_ARM64_SHA256=y", "arm64", "version.txt 中缺少 DOCKER_SHA256 字段"},
      {"VERSION=1\nDOCKER_SHA256=x\nBIN_ARM64_SHA256=y", "x86_64",
       "version.txt 中缺少 BIN_X86_64_SHA256 字段"},
      // An invalid version is named before a missing digest.
      {"VERSION=a b\n", "arm64", "version.txt 中的 VERSION 字段无效: a b"},
  };
  for (const auto& c : cases) {
    Result<VersionInfo> r = parseVersionInfo(c.text, c.arch);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.message(), c.error) << c.text;
  }
}

// The archives' sizes are optional (older releases have none) and, when given, plain decimal
// numbers from 1 to kMaxArchiveSize; anything else is a manifest error naming the key.
TEST(ParseVersionInfoTest, ArchiveSizes) {
  const std::string base = "VERSION=1\nDOCKER_SHA256=d\nBIN_ARM64_SHA256=b\n";
  Result<VersionInfo> none = parseVersionInfo(base + "DOCKER_SIZE=\n", "arm64");
  ASSERT_TRUE(none.ok()) << none.message();
  EXPECT_EQ(none.value().DockerSize, -1);
  EXPECT_EQ(none.value().BinSize, -1);

  // This architecture's size only; the other's is not looked at, however it reads.
  Result<VersionInfo> sized = parseVersionInfo(
      base + "DOCKER_SIZE = 88123456 \nBIN_ARM64_SIZE=779\nBIN_X86_64_SIZE=junk\n", "arm64");
  ASSERT_TRUE(sized.ok()) << sized.message();
  EXPECT_EQ(sized.value().DockerSize, 88123456);
  EXPECT_EQ(sized.value().BinSize, 779);
  Result<VersionInfo> largest =
      parseVersionInfo(base + "DOCKER_SIZE=" + std::to_string(kMaxArchiveSize), "arm64");
  ASSERT_TRUE(largest.ok()) << largest.message();
  EXPECT_EQ(largest.value().DockerSize, kMaxArchiveSize);

  for (const std::string& bad : std::vector<std::string>{
           "0", "-1", "+5", "012", "1e6", "0x10", "12 34", "1.5",
           std::to_string(kMaxArchiveSize + 1), "99999999999999999999999999", "7\x1b[2J"}) {
    SCOPED_TRACE(bad);
    Result<VersionInfo> r = parseVersionInfo(base + "BIN_ARM64_SIZE=" + bad + "\n", "arm64");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "version.txt 中的 BIN_ARM64_SIZE 字段无效: " + escapeUntrusted(bad));
    EXPECT_EQ(r.error().code, Errc::kManifest);
  }
  // A missing digest is named before a malformed size.
  EXPECT_EQ(parseVersionInfo("VERSION=1\nDOCKER_SIZE=x\n", "arm64").message(),
            "version.txt 中缺少 DOCKER_SHA256 字段");
}

// The rule of tools/make-release.sh (tests/e2e/make-release-test.sh checks the same table there):
// letters, digits and ". _ + -", at most 128 bytes, not "." or "..".
TEST(VersionRuleTest, SameAsTheReleaseTool) {
  const std::string longest(kMaxVersionLength, '7');
  const std::pair<std::string, bool> cases[] = {
      {"27.5.1", true},     {"1.2-rc.1", true},     {"1.0+build_7", true}, {"...", true},
      {longest, true},      {longest + "8", false}, {".", false},          {"..", false},
      {"../../etc", false}, {"a/b", false},         {"1\\2", false},       {"1 2", false},
      {"1\t2", false},      {"1#frag", false},      {"1?q=2", false},      {"1%2F2", false},
      {"1;2", false},       {"1:2", false},         {"版本1", false},      {"1\x7f", false},
  };
  for (const auto& [version, valid] : cases) {
    EXPECT_EQ(isValidVersion(version), valid) << version;
    Result<VersionInfo> r =
        parseVersionInfo("VERSION=" + version + "\nDOCKER_SHA256=d\nBIN_ARM64_SHA256=b\n", "arm64");
    if (valid) {
      ASSERT_TRUE(r.ok()) << r.message();
      EXPECT_EQ(r.value().Version, version);
    } else if (version.size() <= kMaxVersionLength) {
      EXPECT_EQ(r.message(), "version.txt 中的 VERSION 字段无效: " + escapeUntrusted(version));
    }
  }
  // A mirror's VERSION never reaches the terminal raw: no escape sequence, no bell.
  Result<VersionInfo> hostile = parseVersionInfo(
      "VERSION=1\x1b]0;owned\x07\x1b[2J\xc2\x9b"
      "1m\\\nDOCKER_SHA256=d\nBIN_ARM64_SHA256=b\n",
      "arm64");
  EXPECT_EQ(hostile.message(),
            "version.txt 中的 VERSION 字段无效: 1\\x1b]0;owned\\x07\\x1b[2J\\u009b1m\\\\");
  EXPECT_EQ(hostile.error().code, Errc::kManifest);
}

TEST(VersionRuleTest, LongVersionIsShownShortened) {
  const std::string head(kMaxVersionLength, 'a');
  Result<VersionInfo> huge =
      parseVersionInfo("VERSION=" + head + std::string(60000, 'b') + "\n", "arm64");
  EXPECT_EQ(huge.message(), "version.txt 中的 VERSION 字段无效: " + head + "…");

  // The cut never splits a character: "版" (3 bytes) would straddle byte 128 here.
  const std::string ascii(kMaxVersionLength - 1, 'a');
  Result<VersionInfo> wide = parseVersionInfo("VERSION=" + ascii + "版本\n", "arm64");
  EXPECT_EQ(wide.message(), "version.txt 中的 VERSION 字段无效: " + ascii + "…");
}

// --- Reading the manifest from the mirrors ---------------------------------------------------

class GetVersionInfoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new TestCert(TestCert::ca("Velmora Manifest Test Root"));
    leaf_ = new TestCert(TestCert::issue(*ca_, "localhost", false, {"DNS:localhost"}));
  }
  static void TearDownTestSuite() {
    delete leaf_;
    delete ca_;
  }

  // Runs getVersionInfo against two servers that answer version.txt with `first` and `second`,
  // on a device whose `uname -m` says `machine`.
  Result<VersionInfo> run(const std::string& first, const std::string& second,
                          const std::string& machine = "aarch64") {
    auto serve = [](std::string response) {
      return [response](const ServedRequest& r, Exchange& ex) {
        EXPECT_EQ(r.target, "/binary/velmora/version.txt");
        ex.write(response);
      };
    };
    TlsTestServer cdn(*leaf_, serve(first));
    TlsTestServer server(*leaf_, serve(second));
    testing::writeScript(bin_ / "uname", "echo " + machine + "\n");
    ScopedPath path(bin_.path());
    HttpClient client = CreateHTTPClient(certPoolFromPEM(ca_->pem()));
    StdoutCapture out;
    Result<VersionInfo> r = getVersionInfo(client, testing::holdDir(cache_.path()),
                                           {{"CDN", cdn.origin() + "/binary/velmora"},
                                            {"服务器", server.origin() + "/binary/velmora"}},
                                           downloadLines());
    printed_ = out.stop();
    requests_ = int(cdn.requests().size() + server.requests().size());
    return r;
  }

  static TestCert* ca_;
  static TestCert* leaf_;
  TempDir bin_;
  TempDir cache_;
  std::string printed_;
  int requests_ = 0;
};
TestCert* GetVersionInfoTest::ca_ = nullptr;
TestCert* GetVersionInfoTest::leaf_ = nullptr;

const std::string kManifest =
    "VERSION=1.2\nDOCKER_SHA256=aa\nBIN_X86_64_SHA256=bb\nBIN_ARM64_SHA256=cc\n";
const std::string k404 = httpResponse(404, "not found\n");

TEST_F(GetVersionInfoTest, FromTheFirstMirrorThatHasIt) {
  Result<VersionInfo> r = run(k404, httpResponse(200, kManifest));
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r.value().Version, "1.2");
  EXPECT_EQ(r.value().BinSHA256, "cc");
  EXPECT_EQ(r.value().Architecture, "arm64");
  EXPECT_EQ(testing::readFileOrDie(cache_ / "version.txt"), kManifest);
  EXPECT_EQ(printed_,
            "   尝试从CDN下载...\n   ✗ 下载失败: HTTP 状态码: 404\n"
            "   尝试从服务器下载...\n   进度: 100.0% (0/0 MB)\n");
}

TEST_F(GetVersionInfoTest, Failures) {
  EXPECT_EQ(run(k404, k404).message(), "无法下载 version.txt: 所有下载源均失败: HTTP 状态码: 404");

  // The architecture comes first: nothing is fetched for a device we cannot serve.
  EXPECT_EQ(run(k404, k404, "armv7l").message(), "不支持的架构: armv7l");
  EXPECT_EQ(requests_, 0);

  EXPECT_EQ(run(httpResponse(200, "VERSION=1\n"), k404).message(),
            "version.txt 中缺少 DOCKER_SHA256 字段");
}

TEST_F(GetVersionInfoTest, SizeCapCountsDecodedBytes) {
  // Exactly at the cap: accepted.
  std::string full = kManifest;
  full += "#" + std::string(kMaxManifestBytes - full.size() - 2, 'x') + "\n";
  ASSERT_EQ(int64_t(full.size()), kMaxManifestBytes);
  Result<VersionInfo> atCap = run(httpResponse(200, full), k404);
  ASSERT_TRUE(atCap.ok()) << atCap.message();

  // One byte over, with its length announced: that mirror fails and the next one serves.
  Result<VersionInfo> over = run(httpResponse(200, full + "\n"), httpResponse(200, kManifest));
  ASSERT_TRUE(over.ok()) << over.message();
  EXPECT_NE(printed_.find("   ✗ 下载失败: 读取数据失败: https://localhost:"), std::string::npos)
      << printed_;
  EXPECT_NE(printed_.find("/version.txt: body of 65537 bytes is over the limit of 65536 bytes\n"),
            std::string::npos)
      << printed_;

  // 64 MiB of newlines is 65 KB on the wire when gzipped: the decoded size is what counts.
  const std::string bomb = gzipCompress(kManifest + std::string(64 << 20, '\n'));
  ASSERT_LT(bomb.size(), size_t(kMaxManifestBytes * 2));
  const std::string gzipped = httpResponse(200, bomb, "Content-Encoding: gzip\r\n");
  Result<VersionInfo> gz = run(gzipped, gzipped);
  EXPECT_TRUE(
      gz.message().starts_with("无法下载 version.txt: 所有下载源均失败: 下载失败: https://"))
      << gz.message();
  EXPECT_TRUE(gz.message().ends_with("/version.txt: body is over the limit of 65536 bytes"))
      << gz.message();
  EXPECT_LE(testing::readFileOrDie(cache_ / "version.txt").size(), size_t(kMaxManifestBytes));
}

}  // namespace
}  // namespace velmora
