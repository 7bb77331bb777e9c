// The HTTPS client and the mirrored download, against real TLS servers on 127.0.0.1 with
// certificates made by the tests.
#include "download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "cert.h"
#include "certifi.h"
#include "fs.h"
#include "test_util.h"
#include "tls_test_server.h"
#include "transport.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using velmora::testing::Exchange;
using velmora::testing::gzipCompress;
using velmora::testing::Handler;
using velmora::testing::httpResponse;
using velmora::testing::ServedRequest;
using velmora::testing::StdoutCapture;
using velmora::testing::TempDir;
using velmora::testing::TestCert;
using velmora::testing::TlsTestServer;

const std::string kBody = "hello velmora\n";

std::string sha256Hex(const std::string& data) {
  TempDir dir;
  velmora::testing::writeFile(dir / "f", data);
  // The digest of a file we know: read back from verifySHA256's mismatch message.
  Status s = verifySHA256(dir / "f", "x");
  const std::string& m = s.message();
  size_t at = m.find("实际: ");
  return m.substr(at + std::string("实际: ").size(), 64);
}

// Environment variable set for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    if (old) old_ = old;
    had_ = old != nullptr;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// One CA for the whole suite, and a leaf for localhost and 127.0.0.1.
class DownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new TestCert(TestCert::ca("Velmora Test Root"));
    leaf_ =
        new TestCert(TestCert::issue(*ca_, "localhost", false, {"DNS:localhost", "IP:127.0.0.1"}));
  }
  static void TearDownTestSuite() {
    delete leaf_;
    delete ca_;
  }

  static CertPool testPool() { return certPoolFromPEM(ca_->pem()); }
  // A client trusting the test CA, with short limits.
  static HttpClient client(Clock::duration readLimit = 2s, Clock::duration requestLimit = 5s) {
    return HttpClient(CreateTimeoutTransport(readLimit, testPool()), requestLimit);
  }

  static TestCert* ca_;
  static TestCert* leaf_;
  TempDir dir_;
};
TestCert* DownloadTest::ca_ = nullptr;
TestCert* DownloadTest::leaf_ = nullptr;

Handler serve(std::string response) {
  return [response](const ServedRequest&, Exchange& ex) { ex.write(response); };
}

// --- Trust bundle and pools ----------------------------------------------------------------------

TEST(TrustBundleTest, EveryBlockOfTheBuiltInBundleIsInTheRootPool) {
  size_t blocks = 0;
  for (size_t at = 0;
       (at = kBundlePem.find("-----BEGIN CERTIFICATE-----", at)) != std::string_view::npos; ++at) {
    ++blocks;
  }
  EXPECT_GT(blocks, 100u);
  EXPECT_EQ(CACerts().size(), int(blocks));
  EXPECT_EQ(rootCertPool.size(), int(blocks));
}

TEST(TrustBundleTest, BrokenAndForeignBlocksAreSkipped) {
  TestCert a = TestCert::ca("A");
  TestCert b = TestCert::ca("B");
  std::string broken = "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n";
  std::string key = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  CertPool pool;
  EXPECT_EQ(pool.appendCertsFromPEM("\n" + a.pem() + broken + key + b.pem() + "\n"), 2);
  EXPECT_EQ(pool.size(), 2);
}

// --- Digest --------------------------------------------------------------------------------------

TEST_F(DownloadTest, VerifySHA256) {
  velmora::testing::writeFile(dir_ / "f", kBody);
  const std::string actual = sha256Hex(kBody);
  ASSERT_EQ(actual.size(), 64u);
  EXPECT_TRUE(verifySHA256(dir_ / "f", actual).ok());
  EXPECT_TRUE(verifySHA256(dir_ / "f", toUpper(actual)).ok());
  Status blank = verifySHA256(dir_ / "f", actual + " ");
  EXPECT_EQ(blank.message(), "SHA256 不匹配 (期望: " + actual + " , 实际: " + actual + ")");
  Status wrong = verifySHA256(dir_ / "f", std::string(64, '0'));
  EXPECT_EQ(wrong.message(),
            "SHA256 不匹配 (期望: " + std::string(64, '0') + ", 实际: " + actual + ")");
  EXPECT_EQ(verifySHA256(dir_ / "none", actual).message(),
            "打开文件失败: open " + (dir_ / "none") + ": no such file or directory");
  // The digest of nothing.
  velmora::testing::writeFile(dir_ / "empty", "");
  EXPECT_TRUE(verifySHA256(dir_ / "empty",
                           "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")
                  .ok());
}

// --- Mirrored download ---------------------------------------------------------------------------

struct MirrorCase {
  std::string name;
  std::function<void(const ServedRequest&, Exchange&)> first, second;
  std::string expectedDigest;  // "OK" stands for the body's digest
  std::string wantOutput;      // exact console output; "<D>" stands for the body's digest
  std::string wantError;       // "" for success
  bool fileKept;
};

std::string chunked(const std::string& body) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx", body.size());
  return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" +
         body + "\r\n0\r\n\r\n";
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
    s.replace(at, from.size(), to);
  }
  return s;
}

class MirrorTest : public DownloadTest, public ::testing::WithParamInterface<MirrorCase> {};

TEST_P(MirrorTest, Download) {
  const MirrorCase& c = GetParam();
  const std::string digest = sha256Hex(kBody);
  const std::string dest = dir_ / "file.bin";
  TlsTestServer first(*leaf_, c.first);
  // The second mirror sees what the first attempt left behind.
  bool leftoverSeen = false;
  TlsTestServer second(*leaf_, [&](const ServedRequest& r, Exchange& ex) {
    leftoverSeen = pathState(dest) == PathState::kExists;
    c.second(r, ex);
  });
  HttpClient cl = client();
  std::vector<Mirror> mirrors = {{"CDN", first.origin() + "/binary/velmora"},
                                 {"服务器", second.origin() + "/binary/velmora"}};
  const std::string expected = c.expectedDigest == "OK"   ? digest
                               : c.expectedDigest == "UP" ? toUpper(digest)
                               : c.expectedDigest == "SP" ? digest + " "
                                                          : c.expectedDigest;
  StdoutCapture out;
  Status s = downloadFile(cl, mirrors, dest, "file.bin", expected);
  const std::string printed = out.stop();
  EXPECT_EQ(printed, replaceAll(c.wantOutput, "<D>", digest));
  if (c.wantError.empty()) {
    EXPECT_TRUE(s.ok()) << s.message();
  } else {
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.message(), replaceAll(c.wantError, "<D>", digest));
  }
  EXPECT_EQ(pathState(dest) == PathState::kExists, c.fileKept);
  if (c.fileKept && c.wantError.empty()) {
    EXPECT_EQ(velmora::testing::readFileOrDie(dest), kBody);
  }
  if (c.name == "MismatchAtBoth") {
    EXPECT_FALSE(leftoverSeen);
  }
  for (const auto& r : first.requests()) {
    EXPECT_EQ(r.target, "/binary/velmora/file.bin");
  }
}

const auto kOk = [](const ServedRequest&, Exchange& ex) { ex.write(httpResponse(200, kBody)); };
const auto k404 = [](const ServedRequest&, Exchange& ex) {
  ex.write(httpResponse(404, "no such file\n"));
};
const auto kUnused = [](const ServedRequest&, Exchange&) {
  ADD_FAILURE() << "second mirror asked";
};
const auto kWrongBody = [](const ServedRequest&, Exchange& ex) {
  ex.write(httpResponse(200, "tampered\n"));
};

const std::string kTried1 = "   尝试从CDN下载...\n";
const std::string kTried2 = "   尝试从服务器下载...\n";
const std::string kDone = "   进度: 100.0% (0/0 MB)\n";
const std::string kVerified = "   ✓ SHA256 验证通过\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, MirrorTest,
    ::testing::Values(
        MirrorCase{"FirstMirror", kOk, kUnused, "OK", kTried1 + kDone + kVerified, "", true},
        MirrorCase{"NotFoundThenSecond", k404, kOk, "OK",
                   kTried1 + "   ✗ 下载失败: HTTP 状态码: 404\n" + kTried2 + kDone + kVerified, "",
                   true},
        MirrorCase{"UpperCaseDigest", kOk, kUnused, "UP", kTried1 + kDone + kVerified, "", true},
        MirrorCase{"NoDigestNoCheck", kOk, kUnused, "", kTried1 + kDone, "", true},
        MirrorCase{
            "MismatchAtBoth", kWrongBody, kWrongBody, "OK",
            kTried1 + kDone + "   ✗ SHA256 验证失败: SHA256 不匹配 (期望: <D>, 实际: " +
                sha256Hex("tampered\n") + ")\n" + kTried2 + kDone +
                "   ✗ SHA256 验证失败: SHA256 不匹配 (期望: <D>, 实际: " + sha256Hex("tampered\n") +
                ")\n",
            "所有下载源均失败: SHA256 不匹配 (期望: <D>, 实际: " + sha256Hex("tampered\n") + ")",
            false},
        MirrorCase{"TrailingBlankNeverMatches", kOk, kOk, "SP",
                   kTried1 + kDone +
                       "   ✗ SHA256 验证失败: SHA256 不匹配 (期望: <D> , 实际: <D>)\n" + kTried2 +
                       kDone + "   ✗ SHA256 验证失败: SHA256 不匹配 (期望: <D> , 实际: <D>)\n",
                   "所有下载源均失败: SHA256 不匹配 (期望: <D> , 实际: <D>)", false},
        MirrorCase{"Chunked", [](const ServedRequest&, Exchange& ex) { ex.write(chunked(kBody)); },
                   kUnused, "OK", kTried1 + "   下载完成: 0 MB\n" + kVerified, "", true},
        MirrorCase{"Gzip",
                   [](const ServedRequest& r, Exchange& ex) {
                     EXPECT_THAT(r.head, HasSubstr("\r\nAccept-Encoding: gzip\r\n"));
                     ex.write(httpResponse(200, gzipCompress(kBody), "Content-Encoding: gzip\r\n"));
                   },
                   kUnused, "OK", kTried1 + "   下载完成: 0 MB\n" + kVerified, "", true},
        MirrorCase{
            "ShortBodyThenSecond",
            [](const ServedRequest&, Exchange& ex) {
              ex.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part");
              ex.closeAfter();
            },
            kOk, "OK",
            kTried1 + "   ✗ 下载失败: 读取数据失败: unexpected EOF\n" + kTried2 + kDone + kVerified,
            "", true},
        MirrorCase{"BrokenGzipAtBoth",
                   [](const ServedRequest&, Exchange& ex) {
                     ex.write(httpResponse(200, "not gzip at all", "Content-Encoding: gzip\r\n"));
                   },
                   [](const ServedRequest&, Exchange& ex) {
                     ex.write(httpResponse(200, "not gzip at all", "Content-Encoding: gzip\r\n"));
                   },
                   "OK",
                   kTried1 + "   ✗ 下载失败: 下载失败: gzip: incorrect header check\n" + kTried2 +
                       "   ✗ 下载失败: 下载失败: gzip: incorrect header check\n",
                   "所有下载源均失败: 下载失败: gzip: incorrect header check", true}),
    [](const auto& info) { return info.param.name; });

TEST_F(DownloadTest, MalformedResponseIsAFailedAttempt) {
  TlsTestServer server(*leaf_, [](const ServedRequest&, Exchange& ex) {
    ex.write("SPDY/9 banana\r\n\r\n");
    ex.closeAfter();
  });
  HttpClient cl = client();
  const std::string url = server.origin() + "/x";
  Status s = downloadFromURL(cl, url, dir_ / "x");
  EXPECT_THAT(s.message(),
              MatchesRegex("HTTP 请求失败: Get \"" + url + "\": malformed HTTP response: .*"));
}

TEST_F(DownloadTest, LargeFastBodyPrintsOnlyTheFinalLine) {
  const std::string big(3 * 1048576 + 524288, 'v');  // 3.5 MiB
  TlsTestServer server(*leaf_, serve(httpResponse(200, big)));
  HttpClient cl = client();
  StdoutCapture out;
  Status s = downloadFromURL(cl, server.origin() + "/big", dir_ / "big");
  EXPECT_EQ(out.stop(), "   进度: 100.0% (3/3 MB)\n");
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(velmora::testing::readFileOrDie(dir_ / "big").size(), big.size());
}

TEST_F(DownloadTest, SlowBodyPrintsProgressAtMostOnceASecond) {
  // 2 MiB in 8 pieces over about 2.2 s: one or two progress lines, then the final line.
  const size_t piece = 262144;
  TlsTestServer server(*leaf_, [&](const ServedRequest&, Exchange& ex) {
    ex.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(8 * piece) + "\r\n\r\n");
    for (int i = 0; i < 8; ++i) {
      if (i > 0 && !ex.pause(300ms)) return;
      if (!ex.write(std::string(piece, 'p'))) return;
    }
  });
  HttpClient cl = client();
  StdoutCapture out;
  Status s = downloadFromURL(cl, server.origin() + "/slow", dir_ / "slow");
  const std::string printed = out.stop();
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_THAT(printed, MatchesRegex("(   进度: [0-9]+\\.[0-9]% \\([01]/2 MB\\)\r){1,2}"
                                    "   进度: 100\\.0% \\(2/2 MB\\)\n"));
}

}  // namespace
}  // namespace velmora
