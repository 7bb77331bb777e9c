// The HTTPS client and the mirrored download, against real TLS servers on 127.0.0.1 with
// certificates made by the tests.
#include "download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "cert.h"
#include "certifi.h"
#include "console.h"
#include "fs.h"
#include "process.h"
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

TEST(TrustBundleTest, DistributorAnchorsAreEmbeddedAfterTheBundle) {
  const char* env = std::getenv("VELMORA_SOURCE_DIR");
  const std::string file = __FILE__;
  const std::string src = env ? env : file.substr(0, file.rfind("/tests/"));
  TempDir dir;
  TestCert extra = TestCert::ca("Distributor Mirror CA");
  velmora::testing::writeFile(dir / "extra.pem", "# our mirror\n\n" + extra.pem() + "\n# end\n");
  const std::string bundle = std::string(src) + "/trust_bundle/cacert.pem";
  ProcessResult r = runProcess(
      {"cmake", "-DIN=" + bundle, "-DOUT=" + (dir / "out.cc"), "-DEXTRA=" + (dir / "extra.pem"),
       "-P", std::string(src) + "/trust_bundle/embed.cmake"},
      Capture::kCombined);
  ASSERT_TRUE(r.status.ok()) << r.output;
  const std::string cc = velmora::testing::readFileOrDie(dir / "out.cc");
  const size_t begin = cc.find("R\"velmora_pem(") + 14;
  const std::string pem = cc.substr(begin, cc.find(")velmora_pem\"") - begin);
  const std::string plain = velmora::testing::readFileOrDie(bundle);
  // The bundle unchanged up to its closing empty line, then the extra block, no comments.
  EXPECT_EQ(pem.substr(0, plain.size() - 1), plain.substr(0, plain.size() - 1));
  EXPECT_EQ(pem.substr(plain.size() - 1), extra.pem() + "\n");
  EXPECT_EQ(certPoolFromPEM(pem).size(), certPoolFromPEM(plain).size() + 1);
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

void PrintTo(const MirrorCase& c, std::ostream* os) { *os << c.name; }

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
        MirrorCase{"EndsWithTheConnection",
                   [](const ServedRequest&, Exchange& ex) {
                     ex.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + kBody);
                     ex.closeAfter();  // without a TLS close_notify, as many servers do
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

// --- Redirects -----------------------------------------------------------------------------------

// Serves /r/N as a redirect to r/N+1 (relative) until N reaches `redirects`, then the body.
Handler redirectChain(int redirects) {
  return [redirects](const ServedRequest& r, Exchange& ex) {
    int n = std::stoi(r.target.substr(r.target.rfind('/') + 1));
    if (n < redirects) {
      ex.write(httpResponse(302, "", "Location: " + std::to_string(n + 1) + "\r\n"));
    } else {
      ex.write(httpResponse(200, kBody));
    }
  };
}

struct RedirectCase {
  std::string name;
  int redirects;
  std::string wantError;  // regex, "" for success
};

void PrintTo(const RedirectCase& c, std::ostream* os) { *os << c.name; }

class RedirectTest : public DownloadTest, public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(RedirectTest, Chain) {
  const RedirectCase& c = GetParam();
  TlsTestServer server(*leaf_, redirectChain(c.redirects));
  HttpClient cl = client();
  StdoutCapture out;
  Status s = downloadFromURL(cl, server.origin() + "/r/0", dir_ / "f");
  out.stop();
  if (c.wantError.empty()) {
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(velmora::testing::readFileOrDie(dir_ / "f"), kBody);
  } else {
    EXPECT_THAT(s.message(), MatchesRegex(c.wantError));
  }
  // Never more than ten requests, all over one kept-alive connection.
  EXPECT_EQ(server.requests().size(), size_t(std::min(c.redirects + 1, 10)));
  EXPECT_EQ(server.connections(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RedirectTest,
    ::testing::Values(RedirectCase{"NineFollowed", 9, ""},
                      RedirectCase{
                          "TenthRefused", 10,
                          "HTTP 请求失败: Get \"https://localhost:[0-9]+/r/10\": stopped after 10 "
                          "redirects"}),
    [](const auto& info) { return info.param.name; });

TEST_F(DownloadTest, RedirectToAnotherHostIsFollowedButNeverDownToHttp) {
  TlsTestServer target(*leaf_, serve(httpResponse(200, kBody)));
  const std::string httpURL = "http://127.0.0.1:" + std::to_string(target.port()) + "/plain";
  TlsTestServer origin(*leaf_, [&](const ServedRequest& r, Exchange& ex) {
    const std::string to = r.target == "/tls" ? target.origin("127.0.0.1") + "/f" : httpURL;
    ex.write(httpResponse(302, "", "Location: " + to + "\r\n"));
  });
  HttpClient cl = client();
  StdoutCapture out;
  Status ok = downloadFromURL(cl, origin.origin() + "/tls", dir_ / "a");
  EXPECT_TRUE(ok.ok()) << ok.message();
  Status refused = downloadFromURL(cl, origin.origin() + "/downgrade", dir_ / "b");
  out.stop();
  EXPECT_EQ(refused.message(),
            "HTTP 请求失败: Get \"" + httpURL + "\": refusing redirect from https to insecure URL");
  EXPECT_EQ(target.requests().size(), 1u);
  EXPECT_EQ(pathState(dir_ / "b"), PathState::kAbsent);
}

// --- Time limits ---------------------------------------------------------------------------------

// A plain TCP listener on 127.0.0.1 that accepts (or, with accept off, lets its queue fill) and
// never says anything.
class SilentListener {
 public:
  explicit SilentListener(bool acceptConnections) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 0), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (!acceptConnections) {
      // Fill the accept queue: further connection attempts get no answer.
      for (int i = 0; i < 4; ++i) {
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers_.push_back(c);
      }
    }
  }
  ~SilentListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

struct LimitCase {
  std::string name;
  Handler server;
  std::string wantError;  // regex
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class LimitTest : public DownloadTest, public ::testing::WithParamInterface<LimitCase> {};

// Read limit 200 ms, request limit 700 ms.
TEST_P(LimitTest, Download) {
  const LimitCase& c = GetParam();
  TlsTestServer server(*leaf_, c.server);
  HttpClient cl = client(200ms, 700ms);
  StdoutCapture out;
  const auto start = Clock::now();
  Status s = downloadFromURL(cl, server.origin() + "/f", dir_ / "f");
  const auto took = Clock::now() - start;
  out.stop();
  EXPECT_THAT(s.message(), MatchesRegex(c.wantError));
  EXPECT_LT(took, 3s);
}

const std::string kReadTimeout =
    "read tcp 127\\.0\\.0\\.1:[0-9]+->127\\.0\\.0\\.1:[0-9]+: i/o timeout";

INSTANTIATE_TEST_SUITE_P(
    Cases, LimitTest,
    ::testing::Values(
        LimitCase{"StallInBody",
                  [](const ServedRequest&, Exchange& ex) {
                    ex.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nsome bytes");
                    ex.pause(2s);
                  },
                  "读取数据失败: " + kReadTimeout},
        LimitCase{"StallBeforeHeaders", [](const ServedRequest&, Exchange& ex) { ex.pause(2s); },
                  "HTTP 请求失败: Get \"https://localhost:[0-9]+/f\": " + kReadTimeout},
        LimitCase{"BodyFlowsPastRequestLimit",
                  [](const ServedRequest&, Exchange& ex) {
                    ex.write("HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n");
                    for (int i = 0; i < 100 && ex.write(std::string(1024, 'x')); ++i) {
                      if (!ex.pause(50ms)) return;
                    }
                  },
                  "读取数据失败: context deadline exceeded \\(Client\\.Timeout exceeded while "
                  "reading body\\)"},
        LimitCase{"ChunkedBodyFlowsPastRequestLimit",
                  [](const ServedRequest&, Exchange& ex) {
                    ex.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
                    for (int i = 0;
                         i < 100 && ex.write("400\r\n" + std::string(1024, 'x') + "\r\n"); ++i) {
                      if (!ex.pause(50ms)) return;
                    }
                  },
                  "下载失败: context deadline exceeded \\(Client\\.Timeout exceeded while "
                  "reading body\\)"},
        LimitCase{"HeadersTrickleOutlastRequestLimit",
                  [](const ServedRequest&, Exchange& ex) {
                    ex.write("HTTP/1.1 200 OK\r\n");
                    for (int i = 0; i < 100 && ex.write("X-Slow: 1\r\n"); ++i) {
                      if (!ex.pause(50ms)) return;
                    }
                  },
                  "HTTP 请求失败: Get \"https://localhost:[0-9]+/f\": context deadline exceeded "
                  "\\(Client\\.Timeout exceeded while awaiting headers\\)"}),
    [](const auto& info) { return info.param.name; });

TEST_F(DownloadTest, SilentPeerFailsTheHandshakeOnTheReadLimit) {
  SilentListener silent(true);
  HttpClient cl = client(200ms, 5s);
  const auto start = Clock::now();
  Status s =
      downloadFromURL(cl, "https://127.0.0.1:" + std::to_string(silent.port()) + "/f", dir_ / "f");
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_THAT(
      s.message(),
      MatchesRegex("HTTP 请求失败: Get \"https://127\\.0\\.0\\.1:[0-9]+/f\": " + kReadTimeout));
}

TEST_F(DownloadTest, ConnectGivesUpAfterTheLimit) {
  SilentListener full(false);
  HttpClient cl = client(200ms, 5s);
  const std::string addr = "127.0.0.1:" + std::to_string(full.port());
  const auto start = Clock::now();
  Status s = downloadFromURL(cl, "https://" + addr + "/f", dir_ / "f");
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(s.message(),
            "HTTP 请求失败: Get \"https://" + addr + "/f\": dial tcp " + addr + ": i/o timeout");
}

// --- Certificate checks --------------------------------------------------------------------------

struct TlsCase {
  std::string name;
  // Builds the server's certificate, its chain and the client's pool from the suite's CA.
  std::function<void(const TestCert& ca, std::vector<TestCert>& certs, CertPool& pool)> setup;
  std::string host;       // as in the URL
  std::string wantError;  // "" for success
};

void PrintTo(const TlsCase& c, std::ostream* os) { *os << c.name; }

class TlsTest : public DownloadTest, public ::testing::WithParamInterface<TlsCase> {};

TEST_P(TlsTest, Handshake) {
  const TlsCase& c = GetParam();
  std::vector<TestCert> certs;  // [0] the leaf, then the chain it is served with
  CertPool pool;
  c.setup(*ca_, certs, pool);
  std::vector<const TestCert*> chain;
  for (size_t i = 1; i < certs.size(); ++i) chain.push_back(&certs[i]);
  TlsTestServer server(certs[0], serve(httpResponse(200, kBody)), chain);
  HttpClient cl(CreateTimeoutTransport(2s, pool), 5s);
  StdoutCapture out;
  const std::string url = server.origin(c.host) + "/f";
  Status s = downloadFromURL(cl, url, dir_ / "f");
  out.stop();
  if (c.wantError.empty()) {
    EXPECT_TRUE(s.ok()) << s.message();
  } else {
    EXPECT_EQ(s.message(), "HTTP 请求失败: Get \"" + url + "\": " + c.wantError);
    EXPECT_TRUE(server.requests().empty());
  }
}

const std::vector<std::string> kLocal = {"DNS:localhost", "IP:127.0.0.1"};

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsTest,
    ::testing::Values(
        TlsCase{"UnknownCA",
                [](const TestCert& ca, std::vector<TestCert>& certs, CertPool& pool) {
                  TestCert other = TestCert::ca("Some Device Root");
                  certs.push_back(TestCert::issue(other, "localhost", false, kLocal));
                  pool.appendCertsFromPEM(ca.pem());
                },
                "localhost",
                "tls: failed to verify certificate: unable to get local issuer certificate"},
        TlsCase{"HostNameMismatch",
                [](const TestCert& ca, std::vector<TestCert>& certs, CertPool& pool) {
                  certs.push_back(TestCert::issue(ca, "other", false, {"DNS:other.example"}));
                  pool.appendCertsFromPEM(ca.pem());
                },
                "localhost", "tls: failed to verify certificate: hostname mismatch"},
        TlsCase{"IPAddressMismatch",
                [](const TestCert& ca, std::vector<TestCert>& certs, CertPool& pool) {
                  certs.push_back(TestCert::issue(ca, "localhost", false, {"DNS:localhost"}));
                  pool.appendCertsFromPEM(ca.pem());
                },
                "127.0.0.1", "tls: failed to verify certificate: IP address mismatch"},
        TlsCase{"Expired",
                [](const TestCert& ca, std::vector<TestCert>& certs, CertPool& pool) {
                  certs.push_back(TestCert::issue(ca, "localhost", false, kLocal,
                                                  std::chrono::hours(-48),
                                                  std::chrono::hours(-24)));
                  pool.appendCertsFromPEM(ca.pem());
                },
                "localhost", "tls: failed to verify certificate: certificate has expired"},
        TlsCase{"ChainToRoot",
                [](const TestCert& ca, std::vector<TestCert>& certs, CertPool& pool) {
                  TestCert mid = TestCert::issue(ca, "Velmora Test Intermediate", true);
                  certs.push_back(TestCert::issue(mid, "localhost", false, kLocal));
                  certs.push_back(std::move(mid));
                  pool.appendCertsFromPEM(ca.pem());
                },
                "localhost", ""},
        TlsCase{"IntermediateOnlyPool",
                [](const TestCert& ca, std::vector<TestCert>& certs, CertPool& pool) {
                  TestCert mid = TestCert::issue(ca, "Velmora Test Intermediate", true);
                  certs.push_back(TestCert::issue(mid, "localhost", false, kLocal));
                  pool.appendCertsFromPEM(mid.pem());
                  certs.push_back(std::move(mid));
                },
                "localhost", ""},
        TlsCase{"LeafOnlyPool",
                [](const TestCert& ca, std::vector<TestCert>& certs, CertPool& pool) {
                  certs.push_back(TestCert::issue(ca, "localhost", false, kLocal));
                  pool.appendCertsFromPEM(certs[0].pem());
                },
                "localhost", ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(DownloadTest, OnlyTheBuiltInBundleIsTrusted) {
  // The test CA is where OpenSSL's defaults would look; neither the product's pool nor a pool of
  // an unrelated CA may pick it up from there.
  velmora::testing::writeFile(dir_ / "ca.pem", ca_->pem());
  ::mkdir((dir_ / "certs").c_str(), 0755);
  velmora::testing::writeFile(dir_ / "certs/ca.pem", ca_->pem());
  ScopedEnv file("SSL_CERT_FILE", (dir_ / "ca.pem").c_str());
  ScopedEnv certDir("SSL_CERT_DIR", (dir_ / "certs").c_str());
  TlsTestServer server(*leaf_, serve(httpResponse(200, kBody)));
  const std::string url = server.origin() + "/f";
  const std::string refused = "HTTP 请求失败: Get \"" + url +
                              "\": tls: failed to verify certificate: unable to get local "
                              "issuer certificate";

  HttpClient product(CreateTimeoutTransport(2s), 5s);
  EXPECT_EQ(downloadFromURL(product, url, dir_ / "f").message(), refused);
  HttpClient unrelated(CreateTimeoutTransport(2s, certPoolFromPEM(TestCert::ca("X").pem())), 5s);
  EXPECT_EQ(downloadFromURL(unrelated, url, dir_ / "f").message(), refused);
  EXPECT_TRUE(server.requests().empty());
}

// --- Connection reuse ----------------------------------------------------------------------------

TEST_F(DownloadTest, IdleConnectionsAreReusedUnlessUnfinishedOrClosed) {
  int calls = 0;
  TlsTestServer server(*leaf_, [&](const ServedRequest& r, Exchange& ex) {
    ++calls;
    if (r.target == "/missing") {
      ex.write(httpResponse(404, std::string(100000, 'n')));  // left unread by the client
    } else if (r.target == "/last") {
      ex.write(httpResponse(200, kBody));
      ex.closeAfter();
    } else {
      ex.write(httpResponse(200, kBody));
    }
  });
  HttpClient cl = client();
  StdoutCapture out;
  EXPECT_TRUE(downloadFromURL(cl, server.origin() + "/a", dir_ / "f").ok());
  EXPECT_TRUE(downloadFromURL(cl, server.origin() + "/b", dir_ / "f").ok());
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(downloadFromURL(cl, server.origin() + "/missing", dir_ / "f").message(),
            "HTTP 状态码: 404");
  EXPECT_TRUE(downloadFromURL(cl, server.origin() + "/last", dir_ / "f").ok());
  EXPECT_EQ(server.connections(), 2);
  // The server closed the kept connection: the next request still succeeds, on a new one.
  EXPECT_TRUE(downloadFromURL(cl, server.origin() + "/c", dir_ / "f").ok());
  out.stop();
  EXPECT_EQ(server.connections(), 3);
  EXPECT_EQ(calls, 5);
}

TEST_F(DownloadTest, RefusedConnection) {
  int port;
  {
    SilentListener gone(true);
    port = gone.port();
  }
  HttpClient cl = client();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(downloadFromURL(cl, "https://" + addr + "/f", dir_ / "f").message(),
            "HTTP 请求失败: Get \"https://" + addr + "/f\": dial tcp " + addr +
                ": connect: connection refused");
}

// --- Request log ---------------------------------------------------------------------------------

TEST(LogTransportTest, OnlyExactlyOneTurnsItOn) {
  auto base = CreateTimeoutTransport(1s);
  for (const char* v : {static_cast<const char*>(nullptr), "", "0", "true", "01", "1 "}) {
    ScopedEnv env("ORB_HTTP_LOG", v);
    EXPECT_EQ(CreateLogTransport(base), base) << (v ? v : "unset");
  }
  ScopedEnv env("ORB_HTTP_LOG", "1");
  auto logged = std::dynamic_pointer_cast<LogTransport>(CreateLogTransport(base));
  ASSERT_NE(logged, nullptr);
  EXPECT_EQ(logged->lower, base);
}

TEST_F(DownloadTest, LogShowsHeadsAndOutcome) {
  TlsTestServer server(*leaf_, serve(httpResponse(200, kBody, "zeta: 1\r\nAlpha: 2\r\n")));
  HttpClient cl(std::make_shared<LogTransport>(CreateTimeoutTransport(2s, testPool())), 5s);
  const std::string host = "localhost:" + std::to_string(server.port());
  const std::string head = "GET /binary/velmora/f HTTP/1.1\r\nHost: " + host +
                           "\r\nUser-Agent: Velmora-Installer/1.0\r\nAccept-Encoding: gzip\r\n\r\n";
  StdoutCapture out;
  EXPECT_TRUE(downloadFromURL(cl, server.origin() + "/binary/velmora/f", dir_ / "f").ok());
  const std::string printed = out.stop();
  const std::string respHead =
      "HTTP/1.1 200 OK\r\nContent-Length: 14\r\nAlpha: 2\r\nZeta: 1\r\n\r\n";
  ASSERT_EQ(printed.substr(0, head.size() + 1 + respHead.size() + 1),
            head + "\n" + respHead + "\n");
  EXPECT_THAT(printed.substr(head.size() + respHead.size() + 2),
              MatchesRegex("Success in  [01]  seconds\n   进度: 100\\.0% \\(0/0 MB\\)\n"));
  // The dump is what went over the wire.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].head, head);

  int port;
  {
    SilentListener gone(true);
    port = gone.port();
  }
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  StdoutCapture failed;
  EXPECT_FALSE(downloadFromURL(cl, "https://" + addr + "/f", dir_ / "f").ok());
  EXPECT_EQ(failed.stop(), "GET /f HTTP/1.1\r\nHost: " + addr +
                               "\r\nUser-Agent: Velmora-Installer/1.0\r\nAccept-Encoding: "
                               "gzip\r\n\r\n\nFailed  dial tcp " +
                               addr + ": connect: connection refused\n\n");
}

TEST_F(DownloadTest, ProxyVariablesAreIgnored) {
  TlsTestServer server(*leaf_, serve(httpResponse(200, kBody)));
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    env.push_back(std::make_unique<ScopedEnv>(name, "http://127.0.0.1:1"));
  }
  HttpClient cl = client();
  StdoutCapture out;
  Status s = downloadFromURL(cl, server.origin() + "/f", dir_ / "f");
  out.stop();
  EXPECT_TRUE(s.ok()) << s.message();
}

TEST(TimeoutConnTest, WriteToVanishedPeerFailsWithoutSignal) {
  // With SIGPIPE at its default, a write that raised it would end the test process.
  auto old = std::signal(SIGPIPE, SIG_DFL);
  net::io_context ioc;
  net::ip::tcp::acceptor acceptor(ioc, {net::ip::address_v4::loopback(), 0});
  net::ip::tcp::socket client(ioc);
  client.connect(acceptor.local_endpoint());
  net::ip::tcp::socket peer = acceptor.accept();
  auto conn = NewTimeoutConn(std::make_unique<TcpConn>(std::move(client)), 200ms);
  peer.set_option(net::socket_base::linger(true, 0));
  peer.close();  // reset
  error_code ec;
  const std::string data(65536, 'w');
  for (int i = 0; i < 20 && !ec; ++i) {
    conn->write(net::buffer(data), ec);
    if (!ec) std::this_thread::sleep_for(10ms);
  }
  std::signal(SIGPIPE, old);
  ASSERT_TRUE(ec);
  EXPECT_THAT(conn->errorText(ec), MatchesRegex("write tcp 127\\.0\\.0\\.1:[0-9]+->127\\.0\\.0\\.1:"
                                                "[0-9]+: (broken pipe|connection reset by peer)"));
}

// --- Small files and per-mirror checks (signed releases) --------------------------------------

TEST_F(DownloadTest, SmallFileIsReadWholeOrRefusedWithoutReadingItAll) {
  const std::string sig(64, 's');
  struct Case {
    std::string name;
    Handler server;
    std::string want;  // the bytes, or the error with "ERR: " in front
  } cases[] = {
      {"announced", serve(httpResponse(200, sig)), sig},
      {"chunked, exactly the limit", serve(chunked(sig)), sig},
      {"empty", serve(httpResponse(200, "")), ""},
      {"not found", serve(httpResponse(404, "no such file\n")), "ERR: HTTP 状态码: 404"},
      // Refused on the announced length: reading the body would run into the read limit.
      {"announced too long",
       [](const ServedRequest&, Exchange& ex) {
         ex.write("HTTP/1.1 200 OK\r\nContent-Length: 8388608\r\n\r\n");
         ex.pause(3s);
       },
       "ERR: 文件过大: 8388608 字节 (上限 64 字节)"},
      {"chunked, one byte over", serve(chunked(sig + "s")), "ERR: 文件过大: 超过 64 字节"},
      // An endless body: read whole, this would never end.
      {"chunked, endless",
       [](const ServedRequest&, Exchange& ex) {
         ex.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
         const std::string chunk = "400\r\n" + std::string(1024, 'x') + "\r\n";
         for (int i = 0; i < 1000000 && ex.write(chunk); ++i) {
         }
       },
       "ERR: 文件过大: 超过 64 字节"},
      {"short",
       [](const ServedRequest&, Exchange& ex) {
         ex.write("HTTP/1.1 200 OK\r\nContent-Length: 64\r\n\r\nonly part");
         ex.closeAfter();
       },
       "ERR: 读取数据失败: unexpected EOF"},
  };
  for (const Case& c : cases) {
    TlsTestServer server(*leaf_, c.server);
    HttpClient cl = client();
    StdoutCapture out;
    Result<std::string> r = downloadSmallFile(cl, server.origin() + "/f.sig", 64);
    EXPECT_EQ(out.stop(), "") << c.name;
    EXPECT_EQ(r.ok() ? r.value() : "ERR: " + r.message(), c.want) << c.name;
  }
}

TEST_F(DownloadTest, ACheckRejectsAMirrorLikeAFailedDownload) {
  const std::string dest = dir_ / "version.txt";
  std::vector<std::string> checked;
  // Rejects the mirrors named in `reject`, after looking at the copy in place.
  auto checkRejecting = [&](std::vector<std::string> reject) -> MirrorCheck {
    return [&, reject](const Mirror& m) -> Status {
      checked.push_back(m.label);
      EXPECT_EQ(velmora::testing::readFileOrDie(dest), kBody);
      if (std::find(reject.begin(), reject.end(), m.label) == reject.end()) return {};
      printFormat("   ✗ check: %s\n", m.label);
      return errorf("rejected %s", m.label);
    };
  };
  TlsTestServer good(*leaf_, kOk);
  TlsTestServer missing(*leaf_, k404);
  HttpClient cl = client();
  const std::vector<Mirror> mirrors = {{"CDN", good.origin()}, {"服务器", good.origin()}};

  StdoutCapture out;
  Status s = downloadFile(cl, mirrors, dest, "version.txt", "", checkRejecting({"CDN"}));
  EXPECT_EQ(out.stop(), kTried1 + kDone + "   ✗ check: CDN\n" + kTried2 + kDone);
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(checked, (std::vector<std::string>{"CDN", "服务器"}));

  // Rejected everywhere: the last rejection is the error, and no copy is left.
  checked.clear();
  StdoutCapture out2;
  s = downloadFile(cl, mirrors, dest, "version.txt", "", checkRejecting({"CDN", "服务器"}));
  out2.stop();
  EXPECT_EQ(s.message(), "所有下载源均失败: rejected 服务器");
  EXPECT_EQ(pathState(dest), PathState::kAbsent);

  // A mirror whose download failed is not checked.
  checked.clear();
  StdoutCapture out3;
  s = downloadFile(cl, {{"CDN", missing.origin()}, {"服务器", good.origin()}}, dest, "version.txt",
                   "", checkRejecting({}));
  out3.stop();
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(checked, (std::vector<std::string>{"服务器"}));
}

}  // namespace
}  // namespace velmora
