// The HTTPS client and the mirrored download, against real TLS servers on 127.0.0.1 with
// certificates made by the tests.
#include "download.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/write.hpp>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "build_config.h"
#include "cert.h"
#include "certifi.h"
#include "console.h"
#include "device_check.h"
#include "download_lines.h"
#include "file_mirror.h"
#include "fs.h"
#include "http_log.h"
#include "process.h"
#include "test_util.h"
#include "timeout_conn.h"
#include "tls_dial.h"
#include "tls_test_server.h"
#include "transport.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using velmora::testing::Exchange;
using velmora::testing::FileMirror;
using velmora::testing::FileMirrorOptions;
using velmora::testing::gzipCompress;
using velmora::testing::Handler;
using velmora::testing::httpResponse;
using velmora::testing::onSmallDisk;
using velmora::testing::requestHeader;
using velmora::testing::ServedRequest;
using velmora::testing::StdoutCapture;
using velmora::testing::TempDir;
using velmora::testing::TestCert;
using velmora::testing::TlsTestServer;

const std::string kBody = "hello velmora\n";

// The digest as sha256sum computes it, independent of ours.
std::string sha256Hex(const std::string& data) {
  TempDir dir;
  velmora::testing::writeFile(dir / "f", data);
  ProcessResult r = runProcess({"sha256sum", dir / "f"}, Capture::kStdout);
  EXPECT_TRUE(r.status.ok()) << r.output;
  return r.output.substr(0, 64);
}

// A download as the installer's console shows it.
Result<UniqueFd> shownDownload(HttpClient& cl, const std::vector<Mirror>& mirrors,
                               const HeldDir& dir, const std::string& name,
                               const std::string& digest, int64_t maxBytes = -1,
                               const MirrorCheck& check = {}) {
  return downloadFile(cl, mirrors, dir, name, digest, maxBytes, check, downloadLines());
}
Status shownFromURL(HttpClient& cl, const std::string& url, const std::string& dest,
                    int64_t maxBytes = -1) {
  return downloadFromURL(cl, url, dest, maxBytes, downloadLines());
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

  // The test's directory, held open as the installer holds its download cache.
  HeldDir held() const { return velmora::testing::holdDir(dir_.path()); }

  // One download of `name` from `mirrors` into the held directory, checked against the digest of
  // `content`, as stage [3/5] fetches an archive; what it printed goes to *printed if asked for.
  Result<UniqueFd> fetch(HttpClient& cl, const std::vector<Mirror>& mirrors,
                         const std::string& name, const std::string& content,
                         std::string* printed = nullptr) const {
    StdoutCapture out;
    Result<UniqueFd> f = shownDownload(cl, mirrors, held(), name, sha256Hex(content));
    const std::string shown = out.stop();
    if (printed != nullptr) *printed = shown;
    return f;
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
  struct Case {
    std::string name, content, digest;
  };
  // Lengths around the 32 KiB and 256 KiB reads of the hashing loop; digests from sha256sum or
  // well-known constants.
  std::string mixed;
  for (int i = 0; i < 300000; ++i) mixed.push_back(char(i * 7 + i / 251));
  const std::vector<Case> cases = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"32KiB+1", mixed.substr(0, 32769), sha256Hex(mixed.substr(0, 32769))},
      {"100000", mixed.substr(0, 100000), sha256Hex(mixed.substr(0, 100000))},
      {"256KiB+1", mixed.substr(0, 262145), sha256Hex(mixed.substr(0, 262145))},
      {"300000", mixed, sha256Hex(mixed)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.digest.size(), 64u);
    velmora::testing::writeFile(dir_ / "f", c.content);
    EXPECT_TRUE(verifySHA256(dir_ / "f", c.digest).ok());
    EXPECT_TRUE(verifySHA256(dir_ / "f", toUpper(c.digest)).ok());
    // One byte more or less changes the digest.
    velmora::testing::writeFile(dir_ / "f", c.content + "x");
    EXPECT_FALSE(verifySHA256(dir_ / "f", c.digest).ok());
  }
  const std::string abc = cases[1].digest;
  velmora::testing::writeFile(dir_ / "f", "abc");
  EXPECT_EQ(verifySHA256(dir_ / "f", abc + " ").message(),
            "SHA256 不匹配 (期望: " + abc + " , 实际: " + abc + ")");
  EXPECT_EQ(verifySHA256(dir_ / "f", std::string(64, '0')).message(),
            "SHA256 不匹配 (期望: " + std::string(64, '0') + ", 实际: " + abc + ")");
  // The manifest's digest is the mirror's text: shown escaped, and the fault has its own code.
  Status hostile = verifySHA256(dir_ / "f", "\x1b[2J" + abc);
  EXPECT_EQ(hostile.message(), "SHA256 不匹配 (期望: \\x1b[2J" + abc + ", 实际: " + abc + ")");
  EXPECT_EQ(hostile.code(), Errc::kDigestMismatch);
  EXPECT_EQ(verifySHA256(dir_ / "none", abc).message(),
            "打开文件失败: open " + (dir_ / "none") + ": no such file or directory");
  ::mkdir((dir_ / "dir").c_str(), 0755);
  EXPECT_EQ(verifySHA256(dir_ / "dir", abc).message(),
            "打开文件失败: open " + (dir_ / "dir") + ": not a regular file");
  // Neither a FIFO (no writer: opening it for reading would wait forever) nor a link is read.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(verifySHA256(dir_ / "fifo", abc).message(),
            "打开文件失败: open " + (dir_ / "fifo") + ": not a regular file");
  ASSERT_EQ(::symlink("f", (dir_ / "link").c_str()), 0);
  EXPECT_EQ(verifySHA256(dir_ / "link", abc).message(),
            "打开文件失败: open " + (dir_ / "link") + ": is a symbolic link");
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
    leftoverSeen =
        pathState(dest) == PathState::kExists || pathState(dest + ".part") == PathState::kExists;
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
  Status s = shownDownload(cl, mirrors, held(), "file.bin", expected).status();
  const std::string printed = out.stop();
  EXPECT_EQ(printed, replaceAll(c.wantOutput, "<D>", digest));
  if (c.wantError.empty()) {
    EXPECT_TRUE(s.ok()) << s.message();
  } else {
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.message(), replaceAll(c.wantError, "<D>", digest));
  }
  // A failed download leaves its bytes in the partial file, for the next attempt to continue.
  EXPECT_EQ(pathState(dest) == PathState::kExists ||
                (!c.wantError.empty() && pathState(dest + ".part") == PathState::kExists),
            c.fileKept);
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
const std::string kBadGzip = "bad gzip body from localhost: gzip: invalid header";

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
            kTried1 +
                "   ✗ 下载失败: 读取数据失败: connection closed by localhost after 9 of 100 body "
                "bytes\n" +
                kTried2 + kDone + kVerified,
            "", true},
        MirrorCase{"BrokenGzipAtBoth",
                   [](const ServedRequest&, Exchange& ex) {
                     ex.write(httpResponse(200, "not gzip at all", "Content-Encoding: gzip\r\n"));
                   },
                   [](const ServedRequest&, Exchange& ex) {
                     ex.write(httpResponse(200, "not gzip at all", "Content-Encoding: gzip\r\n"));
                   },
                   "OK",
                   kTried1 + "   ✗ 下载失败: 下载失败: " + kBadGzip + "\n" + kTried2 +
                       "   ✗ 下载失败: 下载失败: " + kBadGzip + "\n",
                   "所有下载源均失败: 下载失败: " + kBadGzip, true}),
    [](const auto& info) { return info.param.name; });

TEST_F(DownloadTest, MalformedResponseIsAFailedAttempt) {
  TlsTestServer server(*leaf_, [](const ServedRequest&, Exchange& ex) {
    ex.write("SPDY/9 banana\r\n\r\n");
    ex.closeAfter();
  });
  HttpClient cl = client();
  const std::string url = server.origin() + "/x";
  Status s = shownFromURL(cl, url, dir_ / "x");
  EXPECT_EQ(s.message(), "HTTP 请求失败: malformed response from localhost: bad version");
}

// The number of progress lines rewritten in place ("\r") before the final one, which must end
// `printed`; at most one a second may appear while the download runs for `elapsed`.
size_t progressLinesChecked(const std::string& printed, std::string_view finalLine,
                            Clock::duration elapsed) {
  EXPECT_TRUE(printed.ends_with(finalLine)) << printed;
  std::string_view rest(printed);
  rest.remove_suffix(std::min(rest.size(), finalLine.size()));
  size_t lines = 0;
  for (size_t cr; (cr = rest.find('\r')) != std::string_view::npos; rest.remove_prefix(cr + 1)) {
    EXPECT_TRUE(rest.starts_with("   进度: ")) << printed;
    ++lines;
  }
  EXPECT_TRUE(rest.empty()) << printed;
  EXPECT_LE(lines, size_t(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()))
      << printed;
  return lines;
}

TEST_F(DownloadTest, LargeBodyEndsWithTheFinalLine) {
  const std::string big(3 * 1048576 + 524288, 'v');  // 3.5 MiB
  TlsTestServer server(*leaf_, serve(httpResponse(200, big)));
  HttpClient cl = client();
  StdoutCapture out;
  const auto start = Clock::now();
  Status s = shownFromURL(cl, server.origin() + "/big", dir_ / "big");
  progressLinesChecked(out.stop(), "   进度: 100.0% (3/3 MB)\n", Clock::now() - start);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(velmora::testing::readFileOrDie(dir_ / "big").size(), big.size());
}

TEST_F(DownloadTest, SlowBodyPrintsProgressAtMostOnceASecond) {
  // 2 MiB in 8 pieces over at least 2.1 s: a progress line or more, then the final line.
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
  const auto start = Clock::now();
  Status s = shownFromURL(cl, server.origin() + "/slow", dir_ / "slow");
  const std::string printed = out.stop();
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_GE(progressLinesChecked(printed, "   进度: 100.0% (2/2 MB)\n", Clock::now() - start), 1u);
  EXPECT_THAT(printed, MatchesRegex("(   进度: [0-9]+\\.[0-9]% \\([01]/2 MB\\)\r)+"
                                    "   进度: 100\\.0% \\(2/2 MB\\)\n"));
}

// --- Hostile and broken servers ------------------------------------------------------------------

// Sends `piece` until the client hangs up (at most 64 MiB).
void flood(Exchange& ex, const std::string& head, const std::string& piece) {
  if (!ex.write(head)) return;
  for (size_t sent = 0; sent < (64u << 20) && ex.write(piece); sent += piece.size()) {
  }
}

struct HostileCase {
  std::string name;
  Handler first;
  std::string cause;  // the first mirror's failure; "<O>" stands for its origin
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileTest : public DownloadTest, public ::testing::WithParamInterface<HostileCase> {};

// Each answer fails the first mirror with a clear cause and the second mirror serves the file.
// Read limit 500 ms, request limit 3 s, and a 64 KiB cap on the body.
TEST_P(HostileTest, FailsThatMirrorOnly) {
  const HostileCase& c = GetParam();
  TlsTestServer first(*leaf_, c.first);
  // Bytes the first mirror delivered before it failed stay, and the second is asked to continue
  // them; it ignores the range and sends the whole file, so nothing is said to be continued.
  TlsTestServer second(*leaf_, serve(httpResponse(200, kBody)));
  HttpClient cl = client(500ms, 3s);
  std::vector<Mirror> mirrors = {{"CDN", first.origin() + "/m"},
                                 {"服务器", second.origin() + "/m"}};
  StdoutCapture out;
  Status s = shownDownload(cl, mirrors, held(), "file.txt", sha256Hex(kBody), 65536).status();
  const std::string printed = out.stop();
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(printed, kTried1 + "   ✗ 下载失败: " + replaceAll(c.cause, "<O>", first.origin()) +
                         "\n" + kTried2 + kDone + kVerified);
}

const std::string kBig(70000, 'a');
const std::string kMalformed = "malformed response from localhost: ";
const std::string kOversizedHead =
    "HTTP 请求失败: " + kMalformed + "header section longer than 65536 bytes";
const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(Cases, HostileTest,
                         ::testing::
                             Values(HostileCase{"HugeHeaderField",
                                                serve("HTTP/1.1 200 OK\r\nX-Big: " + kBig +
                                                      "\r\n\r\n"),
                                                kOversizedHead},
                                    HostileCase{"HugeFieldInInterimAnswer",
                                                serve("HTTP/1.1 100 Continue\r\nX-Big: " + kBig +
                                                      "\r\n\r\n" + httpResponse(200, kBody)),
                                                kOversizedHead},
                                    HostileCase{"HugeLocation",
                                                serve("HTTP/1.1 302 Found\r\nLocation: /" + kBig +
                                                      "\r\n\r\n"),
                                                kOversizedHead},
                                    HostileCase{"TooManyHeaderFields",
                                                [](const ServedRequest&, Exchange& ex) {
                                                  std::string head =
                                                      "HTTP/1.1 200 OK\r\nContent-Length: 14\r\n";
                                                  for (int i = 0; i < 300; ++i)
                                                    head += "X-" + std::to_string(i) + ": 1\r\n";
                                                  ex.write(head + "\r\n" + kBody);
                                                },
                                                "HTTP 请求失败: " + kMalformed +
                                                    "more than 256 header fields"},
                                    HostileCase{"EndlessInterimAnswers",
                                                [](const ServedRequest&, Exchange& ex) {
                                                  flood(ex, "", "HTTP/1.1 100 Continue\r\n\r\n");
                                                },
                                                "HTTP 请求失败: " + kMalformed +
                                                    "more than 8 interim responses"},
                                    HostileCase{
                                        "ContentLengthOf2To63",
                                        serve("HTTP/1.1 200 OK\r\nContent-Length: "
                                              "9223372036854775808\r\n\r\n"),
                                        "HTTP 请求失败: " + kMalformed +
                                            "Content-Length 9223372036854775808 is too large"},
                                    HostileCase{"Garbage", serve("\x16\x03\x01garbage\r\n\r\n"),
                                                "HTTP 请求失败: " + kMalformed + "bad version"},
                                    HostileCase{"HugeTrailerField",
                                                serve(kChunkedHead + "e\r\n" + kBody +
                                                      "\r\n0\r\nX-Big: " + kBig + "\r\n\r\n"),
                                                "下载失败: " + kMalformed +
                                                    "trailer section longer than 65536 bytes"},
                                    HostileCase{"EndlessTrailer",
                                                [](const ServedRequest&, Exchange& ex) {
                                                  flood(
                                                      ex, kChunkedHead + "0\r\n",
                                                      "X-More: " + std::string(1000, 't') + "\r\n");
                                                },
                                                "下载失败: " + kMalformed +
                                                    "trailer section longer than 65536 bytes"},
                                    HostileCase{
                                        "ManyTrailerFields",
                                        [](const ServedRequest&, Exchange& ex) {
                                          flood(ex, kChunkedHead + "0\r\n", "A: 1\r\n");
                                        },
                                        "下载失败: " + kMalformed + "more than 256 trailer fields"},
                                    HostileCase{"EndlessChunkExtension",
                                                [](const ServedRequest&, Exchange& ex) {
                                                  flood(ex, kChunkedHead + "1;ext=",
                                                        std::string(16384, 'e'));
                                                },
                                                "下载失败: " + kMalformed +
                                                    "chunk size line longer than 4096 bytes"},
                                    HostileCase{"EndlessChunkSizeOfZeros",
                                                [](const ServedRequest&, Exchange& ex) {
                                                  flood(ex, kChunkedHead, std::string(16384, '0'));
                                                },
                                                "下载失败: " + kMalformed +
                                                    "chunk size line longer than 4096 bytes"},
                                    HostileCase{"ChunkSizeOverflows",
                                                serve(kChunkedHead + "10000000000000000\r\n"),
                                                "下载失败: " + kMalformed + "chunk size too large"},
                                    HostileCase{"ChunkLongerThanItsSize",
                                                serve(kChunkedHead + "2\r\nabc\r\n0\r\n\r\n"),
                                                "下载失败: " + kMalformed +
                                                    "chunk data longer than its size"},
                                    HostileCase{"EndlessChunkedBody",
                                                [](const ServedRequest&, Exchange& ex) {
                                                  flood(ex, kChunkedHead,
                                                        "4000\r\n" + std::string(16384, 'c') +
                                                            "\r\n");
                                                },
                                                "下载失败: <O>/m/file.txt: body is over the limit "
                                                "of 65536 bytes"},
                                    HostileCase{
                                        "GzipBomb",
                                        serve(httpResponse(200,
                                                           gzipCompress(std::string(8 << 20, '\0')),
                                                           "Content-Encoding: gzip\r\n")),
                                        "下载失败: <O>/m/file.txt: body is over the limit of 65536 "
                                        "bytes"},
                                    HostileCase{
                                        "AnnouncedLengthOverTheCap",
                                        serve("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n"),
                                        "读取数据失败: <O>/m/file.txt: body of 1000000 bytes is "
                                        "over the limit of "
                                        "65536 bytes"},
                                    HostileCase{"ClosesMidBody",
                                                [](const ServedRequest&, Exchange& ex) {
                                                  ex.write(
                                                      "HTTP/1.1 200 OK\r\nContent-Length: "
                                                      "1000\r\n\r\n" +
                                                      kBody);
                                                  ex.closeAfter();
                                                },
                                                "读取数据失败: connection closed by localhost "
                                                "after 14 of 1000 body bytes"},
                                    HostileCase{"ClosesMidChunk",
                                                [](const ServedRequest&, Exchange& ex) {
                                                  ex.write(kChunkedHead + "100\r\nshort");
                                                  ex.closeAfter();
                                                },
                                                "下载失败: connection closed by localhost inside "
                                                "the chunked body"},
                                    HostileCase{
                                        "LengthNeverDelivered",
                                        [](const ServedRequest&, Exchange& ex) {
                                          ex.write(
                                              "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" +
                                              kBody);
                                          ex.pause(2s);
                                        },
                                        "读取数据失败: read from localhost: nothing received for "
                                        "500 ms"},
                                    HostileCase{
                                        "ClosesBeforeAnswering",
                                        [](const ServedRequest&, Exchange& ex) { ex.closeAfter(); },
                                        "HTTP 请求失败: connection closed by localhost before a "
                                        "response"},
                                    // What a mirror says is shown escaped: a C1 CSI, a tab,
                                    // bytes that are not UTF-8 and a backslash in a redirect...
                                    HostileCase{
                                        "LocationFullOfControls",
                                        serve("HTTP/1.1 302 Found\r\nLocation: /a\t\xc2\x9b"
                                              "2J\xff\xfe\\x1b\r\nContent-Length: 0\r\n\r\n"),
                                        "HTTP 请求失败: <O>/m/file.txt: bad redirect "
                                        "location \"/a\\x09\\u009b2J\\xff\\xfe\\\\x1b\""},
                                    // ...in a host name hidden in percent-escapes...
                                    HostileCase{
                                        "RedirectToAHostOfControls",
                                        serve("HTTP/1.1 302 Found\r\nLocation: "
                                              "https://%1b%5b2J%c2%9b%07.example/x\r\n"
                                              "Content-Length: 0\r\n\r\n"),
                                        "HTTP 请求失败: https://%1b%5b2J%c2%9b%07.example/x: "
                                        "bad host name \"\\x1b[2J\\u009b\\x07.example\""},
                                    // ...while a raw ESC never gets past the response reader.
                                    HostileCase{"RawEscapeInLocation",
                                                serve("HTTP/1.1 302 Found\r\nLocation: /\x1b[2J\r\n"
                                                      "Content-Length: 0\r\n\r\n"),
                                                "HTTP 请求失败: " + kMalformed + "bad value"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(DownloadTest, FramingVariantsThatAreFine) {
  const std::vector<std::pair<std::string, std::string>> answers = {
      {"interim answers first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\n" +
           httpResponse(200, kBody)},
      {"chunks with extensions and trailers",
       kChunkedHead + "5;name=value\r\nhello\r\n9 ; x\r\n velmora\n\r\n0\r\nX-Sum: 1\r\n\r\n"},
      {"gzip in two members", httpResponse(200, gzipCompress("hello ") + gzipCompress("velmora\n"),
                                           "Content-Encoding: gzip\r\n")},
  };
  for (const auto& [name, answer] : answers) {
    SCOPED_TRACE(name);
    TlsTestServer server(*leaf_, serve(answer));
    HttpClient cl = client();
    StdoutCapture out;
    Status s = shownFromURL(cl, server.origin() + "/f.txt", dir_ / "f", 14);
    out.stop();
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(velmora::testing::readFileOrDie(dir_ / "f"), kBody);
  }
}

TEST_F(DownloadTest, SizeCapCountsDecodedBytes) {
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    TlsTestServer server(
        *leaf_, serve(gzip ? httpResponse(200, gzipCompress(kBody), "Content-Encoding: gzip\r\n")
                           : httpResponse(200, kBody)));
    HttpClient cl = client();
    StdoutCapture out;
    EXPECT_TRUE(shownFromURL(cl, server.origin() + "/f.txt", dir_ / "f", 14).ok());
    Status over = shownFromURL(cl, server.origin() + "/f.txt", dir_ / "f", 13);
    out.stop();
    EXPECT_THAT(over.message(), HasSubstr("over the limit of 13 bytes"));
  }
}

TEST_F(DownloadTest, GzipIsAskedForTextButNeverForArchives) {
  // A server that compresses whatever it is asked to, and sends gzip unasked to no one.
  TlsTestServer server(*leaf_, [](const ServedRequest& r, Exchange& ex) {
    if (r.head.find("Accept-Encoding: gzip") != std::string::npos) {
      ex.write(httpResponse(200, gzipCompress(kBody), "Content-Encoding: gzip\r\n"));
    } else {
      ex.write(httpResponse(200, kBody));
    }
  });
  HttpClient cl = client();
  StdoutCapture out;
  ASSERT_TRUE(shownFromURL(cl, server.origin() + "/version.txt", dir_ / "v").ok());
  ASSERT_TRUE(shownFromURL(cl, server.origin() + "/docker-1.tar.gz", dir_ / "a").ok());
  // The archive keeps its length, so its progress shows a percentage.
  EXPECT_EQ(out.stop(), "   下载完成: 0 MB\n   进度: 100.0% (0/0 MB)\n");
  EXPECT_EQ(velmora::testing::readFileOrDie(dir_ / "v"), kBody);
  EXPECT_EQ(velmora::testing::readFileOrDie(dir_ / "a"), kBody);
}

// The disk fills during a download: a 1 MiB tmpfs in a mount namespace of a child process.
TEST_F(DownloadTest, FullDiskNamesThePathAndTheReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  // The server starts in the child: a fork while its threads run could leave the child waiting on
  // a lock one of them held (the sanitizers' allocator has been seen to).
  const std::string mnt = dir_ / "small";
  const std::string result = velmora::testing::onSmallDisk(mnt, "1m", [&] {
    TlsTestServer server(*leaf_, serve(httpResponse(200, std::string(3 << 20, 'd'))));
    HttpClient cl = client();
    StdoutCapture out;
    std::string message =
        shownFromURL(cl, server.origin() + "/big.tar.gz", mnt + "/big.tar.gz").message();
    out.stop();
    return message;
  });
  if (result.rfind("SKIP ", 0) == 0) GTEST_SKIP() << result;
  EXPECT_EQ(result, "写入文件失败: write " + mnt + "/big.tar.gz.part: no space left on device");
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
  Status s = shownFromURL(cl, server.origin() + "/r/0", dir_ / "f");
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
                      RedirectCase{"TenthRefused", 10,
                                   "HTTP 请求失败: https://localhost:[0-9]+/r/10: stopped after 10 "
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
  Status ok = shownFromURL(cl, origin.origin() + "/tls", dir_ / "a");
  EXPECT_TRUE(ok.ok()) << ok.message();
  Status refused = shownFromURL(cl, origin.origin() + "/downgrade", dir_ / "b");
  out.stop();
  EXPECT_EQ(refused.message(), "HTTP 请求失败: " + origin.origin() +
                                   "/downgrade: refusing a redirect from https to " + httpURL);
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

// Read limit 1 s, request limit 2.5 s: the read limit also bounds each silence of the TLS
// handshake, which an emulator on a busy machine can stretch past a fifth of a second. Which
// limit ended the download is told by its message, not by the time it took.
TEST_P(LimitTest, Download) {
  const LimitCase& c = GetParam();
  TlsTestServer server(*leaf_, c.server);
  HttpClient cl = client(1s, 2500ms);
  StdoutCapture out;
  Status s = shownFromURL(cl, server.origin() + "/f", dir_ / "f");
  out.stop();
  EXPECT_THAT(s.message(), MatchesRegex(c.wantError));
}

const std::string kReadTimeout = "read from localhost: nothing received for 1 s";

INSTANTIATE_TEST_SUITE_P(
    Cases, LimitTest,
    ::testing::Values(
        LimitCase{"StallInBody",
                  [](const ServedRequest&, Exchange& ex) {
                    ex.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nsome bytes");
                    ex.pause(4s);
                  },
                  "读取数据失败: " + kReadTimeout},
        LimitCase{"StallBeforeHeaders", [](const ServedRequest&, Exchange& ex) { ex.pause(4s); },
                  "HTTP 请求失败: " + kReadTimeout},
        LimitCase{"BodyFlowsPastRequestLimit",
                  [](const ServedRequest&, Exchange& ex) {
                    ex.write("HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n");
                    for (int i = 0; i < 200 && ex.write(std::string(1024, 'x')); ++i) {
                      if (!ex.pause(50ms)) return;
                    }
                  },
                  "读取数据失败: https://localhost:[0-9]+/f: body not complete within the 2500 ms "
                  "request limit"},
        LimitCase{"ChunkedBodyFlowsPastRequestLimit",
                  [](const ServedRequest&, Exchange& ex) {
                    ex.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
                    for (int i = 0;
                         i < 200 && ex.write("400\r\n" + std::string(1024, 'x') + "\r\n"); ++i) {
                      if (!ex.pause(50ms)) return;
                    }
                  },
                  "下载失败: https://localhost:[0-9]+/f: body not complete within the 2500 ms "
                  "request limit"},
        LimitCase{"HeadersTrickleOutlastRequestLimit",
                  [](const ServedRequest&, Exchange& ex) {
                    ex.write("HTTP/1.1 200 OK\r\n");
                    for (int i = 0; i < 200 && ex.write("X-Slow: 1\r\n"); ++i) {
                      if (!ex.pause(50ms)) return;
                    }
                  },
                  "HTTP 请求失败: https://localhost:[0-9]+/f: no response headers within the 2500 "
                  "ms request limit"}),
    [](const auto& info) { return info.param.name; });

TEST_F(DownloadTest, SilentPeerFailsTheHandshakeOnTheReadLimit) {
  SilentListener silent(true);
  HttpClient cl = client(200ms, 5s);
  const auto start = Clock::now();
  Status s =
      shownFromURL(cl, "https://127.0.0.1:" + std::to_string(silent.port()) + "/f", dir_ / "f");
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_THAT(
      s.message(),
      MatchesRegex(
          "HTTP 请求失败: TLS handshake with 127\\.0\\.0\\.1: nothing received for 200 ms"));
}

TEST_F(DownloadTest, ConnectGivesUpAfterTheLimit) {
  SilentListener full(false);
  HttpClient cl = client(200ms, 5s);
  const std::string addr = "127.0.0.1:" + std::to_string(full.port());
  const auto start = Clock::now();
  Status s = shownFromURL(cl, "https://" + addr + "/f", dir_ / "f");
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(s.message(), "HTTP 请求失败: connect " + addr + ": no connection within 200 ms");
}

// A first address that never answers does not hold up a second one that works: it is tried
// beside it, and the first to connect wins. With nothing left to try, the last cause is the error.
TEST_F(DownloadTest, ConnectTriesTheNextAddressBesideASilentOne) {
  SilentListener silent(false), listening(true);
  const auto loopback = net::ip::make_address("127.0.0.1");
  net::io_context ioc;
  Result<net::ip::tcp::socket> s = connectFirst(
      ioc, {{loopback, uint16_t(silent.port())}, {loopback, uint16_t(listening.port())}},
      Clock::now() + 10s, 10s);
  ASSERT_TRUE(s) << s.message();
  EXPECT_EQ(s.value().remote_endpoint().port(), listening.port());

  int closedPort;
  {
    SilentListener gone(true);
    closedPort = gone.port();
  }
  s = connectFirst(ioc, {{loopback, uint16_t(closedPort)}, {loopback, uint16_t(closedPort)}},
                   Clock::now() + 10s, 10s);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.message(),
            "connect 127.0.0.1:" + std::to_string(closedPort) + ": connection refused");
  s = connectFirst(ioc, {{loopback, uint16_t(silent.port())}}, Clock::now() + 300ms, 300ms);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.message(),
            "connect 127.0.0.1:" + std::to_string(silent.port()) + ": no connection within 300 ms");
  EXPECT_EQ(s.error().code, Errc::kTimeout);
}

// --- Certificate checks --------------------------------------------------------------------------

struct TlsCase {
  std::string name;
  // Builds the server's certificate, its chain and the client's pool from the suite's CA.
  std::function<void(const TestCert& ca, std::vector<TestCert>& certs, CertPool& pool)> setup;
  std::string host;       // as in the URL
  std::string wantError;  // "" for success
  bool onTime = false;    // refused on time: the cause also names the device's date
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
  const std::string dayBefore = utcText(int64_t(std::time(nullptr))).substr(0, 10);
  Status s = shownFromURL(cl, url, dir_ / "f");
  const std::string dayAfter = utcText(int64_t(std::time(nullptr))).substr(0, 10);
  out.stop();
  const std::string want =
      "HTTP 请求失败: TLS handshake with " + c.host + ": certificate verify failed: " + c.wantError;
  if (c.wantError.empty()) {
    EXPECT_TRUE(s.ok()) << s.message();
  } else if (c.onTime) {
    // This machine's clock is later than the build: the date is named, not called wrong.
    EXPECT_THAT(s.message(), ::testing::StartsWith(want + "; this device's date is "));
    EXPECT_TRUE(s.message().find(dayBefore) != std::string::npos ||
                s.message().find(dayAfter) != std::string::npos)
        << s.message();
    EXPECT_THAT(s.message(), ::testing::Not(::testing::HasSubstr("certainly wrong")));
    EXPECT_EQ(s.code(), Errc::kCertificate);
    EXPECT_TRUE(server.requests().empty());
  } else {
    EXPECT_EQ(s.message(), want);
    EXPECT_EQ(s.code(), Errc::kCertificate);  // through both layers' wrapping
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
                "localhost", "unable to get local issuer certificate"},
        TlsCase{"HostNameMismatch",
                [](const TestCert& ca, std::vector<TestCert>& certs, CertPool& pool) {
                  certs.push_back(TestCert::issue(ca, "other", false, {"DNS:other.example"}));
                  pool.appendCertsFromPEM(ca.pem());
                },
                "localhost", "hostname mismatch"},
        TlsCase{"IPAddressMismatch",
                [](const TestCert& ca, std::vector<TestCert>& certs, CertPool& pool) {
                  certs.push_back(TestCert::issue(ca, "localhost", false, {"DNS:localhost"}));
                  pool.appendCertsFromPEM(ca.pem());
                },
                "127.0.0.1", "IP address mismatch"},
        TlsCase{"Expired",
                [](const TestCert& ca, std::vector<TestCert>& certs, CertPool& pool) {
                  certs.push_back(TestCert::issue(ca, "localhost", false, kLocal,
                                                  std::chrono::hours(-48),
                                                  std::chrono::hours(-24)));
                  pool.appendCertsFromPEM(ca.pem());
                },
                "localhost", "certificate has expired", true},
        TlsCase{"NotYetValid",
                [](const TestCert& ca, std::vector<TestCert>& certs, CertPool& pool) {
                  certs.push_back(TestCert::issue(ca, "localhost", false, kLocal,
                                                  std::chrono::hours(24), std::chrono::hours(48)));
                  pool.appendCertsFromPEM(ca.pem());
                },
                "localhost", "certificate is not yet valid", true},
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
  const std::string refused =
      "HTTP 请求失败: TLS handshake with localhost: certificate verify failed: unable to get local "
      "issuer certificate";

  HttpClient product(CreateTimeoutTransport(2s), 5s);
  EXPECT_EQ(shownFromURL(product, url, dir_ / "f").message(), refused);
  HttpClient unrelated(CreateTimeoutTransport(2s, certPoolFromPEM(TestCert::ca("X").pem())), 5s);
  EXPECT_EQ(shownFromURL(unrelated, url, dir_ / "f").message(), refused);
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
  EXPECT_TRUE(shownFromURL(cl, server.origin() + "/a", dir_ / "f").ok());
  EXPECT_TRUE(shownFromURL(cl, server.origin() + "/b", dir_ / "f").ok());
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(shownFromURL(cl, server.origin() + "/missing", dir_ / "f").message(),
            "HTTP 状态码: 404");
  EXPECT_TRUE(shownFromURL(cl, server.origin() + "/last", dir_ / "f").ok());
  EXPECT_EQ(server.connections(), 2);
  // The server closed the kept connection: the next request still succeeds, on a new one.
  EXPECT_TRUE(shownFromURL(cl, server.origin() + "/c", dir_ / "f").ok());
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
  EXPECT_EQ(shownFromURL(cl, "https://" + addr + "/f", dir_ / "f").message(),
            "HTTP 请求失败: connect " + addr + ": connection refused");
}

// --- Request log ---------------------------------------------------------------------------------

TEST(LogTransportTest, OnlyExactlyOneTurnsItOn) {
  for (const char* v : {static_cast<const char*>(nullptr), "", "0", "true", "01", "1 "}) {
    ScopedEnv env("ORB_HTTP_LOG", v);
    EXPECT_FALSE(CreateLogTransport(CreateTimeoutTransport(1s))->logRequests) << (v ? v : "unset");
  }
  ScopedEnv env("ORB_HTTP_LOG", "1");
  auto base = CreateTimeoutTransport(1s);
  auto logged = CreateLogTransport(base);
  EXPECT_EQ(logged, base);
  EXPECT_TRUE(logged->logRequests);
}

TEST_F(DownloadTest, LogShowsHeadsAndOutcome) {
  TlsTestServer server(*leaf_, serve(httpResponse(200, kBody, "zeta: 1\r\nAlpha: 2\r\n")));
  auto transport = CreateTimeoutTransport(2s, testPool());
  transport->logRequests = true;
  HttpClient cl(transport, 5s);
  const std::string host = "localhost:" + std::to_string(server.port());
  const std::string head = "GET /binary/velmora/f HTTP/1.1\r\nHost: " + host +
                           "\r\nUser-Agent: Velmora-Installer/" VELMORA_VERSION
                           "\r\nAccept-Encoding: gzip\r\n\r\n";
  StdoutCapture out;
  EXPECT_TRUE(shownFromURL(cl, server.origin() + "/binary/velmora/f", dir_ / "f").ok());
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
  EXPECT_FALSE(shownFromURL(cl, "https://" + addr + "/f", dir_ / "f").ok());
  EXPECT_EQ(failed.stop(), "GET /f HTTP/1.1\r\nHost: " + addr +
                               "\r\nUser-Agent: Velmora-Installer/" VELMORA_VERSION
                               "\r\nAccept-Encoding: gzip\r\n\r\n\nFailed  connect " +
                               addr + ": connection refused\n\n");
}

// The reason phrase and header values are the mirror's text: the log shows them escaped. A raw
// ESC cannot arrive (the response reader refuses controls but the tab), and were one in a field,
// it would be shown as "\x1b" too.
TEST_F(DownloadTest, LogShowsTheServersTextEscaped) {
  TlsTestServer server(*leaf_, serve("HTTP/1.1 200 \xc2\x9b"
                                     "31mO\tK\\\xff\r\nContent-Length: 14\r\nX-Note: a\xc2\x9b"
                                     "b\\c\xfe\r\n\r\n" +
                                     kBody));
  auto transport = CreateTimeoutTransport(2s, testPool());
  transport->logRequests = true;
  HttpClient cl(transport, 5s);
  StdoutCapture out;
  EXPECT_TRUE(shownFromURL(cl, server.origin() + "/f", dir_ / "f").ok());
  const std::string printed = out.stop();
  EXPECT_THAT(printed, HasSubstr("\r\n\r\n\nHTTP/1.1 200 \\u009b31mO\\x09K\\\\\\xff\r\n"
                                 "Content-Length: 14\r\nX-Note: a\\u009bb\\\\c\\xfe\r\n\r\n\n"
                                 "Success in  "));

  Response withEscape;
  withEscape.status = "200 OK";
  withEscape.header = {{"X-Title", "\x1b]0;owned\x07"}};
  EXPECT_EQ(dumpResponse(withEscape), "HTTP/1.1 200 OK\r\nX-Title: \\x1b]0;owned\\x07\r\n\r\n");
}

TEST_F(DownloadTest, ProxyVariablesAreIgnored) {
  TlsTestServer server(*leaf_, serve(httpResponse(200, kBody)));
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    env.push_back(std::make_unique<ScopedEnv>(name, "http://127.0.0.1:1"));
  }
  HttpClient cl = client();
  StdoutCapture out;
  Status s = shownFromURL(cl, server.origin() + "/f", dir_ / "f");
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
  Result<timeoutConn> conn = NewTimeoutConn(std::move(client), 200ms);
  ASSERT_TRUE(conn.ok()) << conn.message();
  peer.set_option(net::socket_base::linger(true, 0));
  peer.close();  // reset
  error_code ec;
  const std::string data(65536, 'w');
  for (int i = 0; i < 20 && !ec; ++i) {
    net::write(conn.value(), net::buffer(data), ec);
    if (!ec) std::this_thread::sleep_for(10ms);
  }
  std::signal(SIGPIPE, old);
  EXPECT_TRUE(ec == net::error::broken_pipe || ec == net::error::connection_reset) << ec.message();
}

TEST(TimeoutConnTest, EachReadWaitsAtMostTheLimitAndTheRequestDeadlineCutsItShort) {
  net::io_context ioc;
  net::ip::tcp::acceptor acceptor(ioc, {net::ip::address_v4::loopback(), 0});
  net::ip::tcp::socket client(ioc);
  client.connect(acceptor.local_endpoint());
  net::ip::tcp::socket peer = acceptor.accept();
  Result<timeoutConn> made = NewTimeoutConn(std::move(client), 100ms);
  ASSERT_TRUE(made.ok()) << made.message();
  timeoutConn& conn = made.value();
  char buf[16];
  error_code ec;
  // Data that arrives within the limit each time keeps the connection going past it.
  for (int i = 0; i < 3; ++i) {
    std::thread writer([&] {
      std::this_thread::sleep_for(60ms);
      net::write(peer, net::buffer("x", 1));
    });
    EXPECT_EQ(conn.read_some(net::buffer(buf), ec), 1u);
    EXPECT_FALSE(ec) << ec.message();
    writer.join();
  }
  conn.read_some(net::buffer(buf), ec);
  EXPECT_EQ(ec, ConnErrc::kReadTimeout);
  // A passed request deadline fails a read even with data waiting.
  net::write(peer, net::buffer("y", 1));
  conn.setRequestDeadline(Clock::now() - 1ms);
  conn.read_some(net::buffer(buf), ec);
  EXPECT_EQ(ec, ConnErrc::kRequestDeadline);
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
       "ERR: 读取数据失败: connection closed by localhost after 9 of 64 body bytes"},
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
    return [&, reject](const Mirror& m, int fd) -> Status {
      checked.push_back(m.label);
      EXPECT_EQ(velmora::testing::readFileOrDie(dest), kBody);
      Result<std::string> through = readFileAt(fd, dest);
      EXPECT_EQ(through.ok() ? through.value() : through.message(), kBody);
      if (std::find(reject.begin(), reject.end(), m.label) == reject.end()) return {};
      return errorf("rejected %s", m.label);
    };
  };
  TlsTestServer good(*leaf_, kOk);
  TlsTestServer missing(*leaf_, k404);
  HttpClient cl = client();
  const std::vector<Mirror> mirrors = {{"CDN", good.origin()}, {"服务器", good.origin()}};

  StdoutCapture out;
  Status s =
      shownDownload(cl, mirrors, held(), "version.txt", "", -1, checkRejecting({"CDN"})).status();
  EXPECT_EQ(out.stop(), kTried1 + kDone + "   ✗ 签名验证失败: rejected CDN\n" + kTried2 + kDone);
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(checked, (std::vector<std::string>{"CDN", "服务器"}));

  // Rejected everywhere: the last rejection is the error, and no copy is left.
  checked.clear();
  StdoutCapture out2;
  s = shownDownload(cl, mirrors, held(), "version.txt", "", -1, checkRejecting({"CDN", "服务器"}))
          .status();
  out2.stop();
  EXPECT_EQ(s.message(), "所有下载源均失败: rejected 服务器");
  EXPECT_EQ(pathState(dest), PathState::kAbsent);

  // A mirror whose download failed is not checked.
  checked.clear();
  StdoutCapture out3;
  s = shownDownload(cl, {{"CDN", missing.origin()}, {"服务器", good.origin()}}, held(),
                    "version.txt", "", -1, checkRejecting({}))
          .status();
  out3.stop();
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(checked, (std::vector<std::string>{"服务器"}));
}

// --- Reuse, partial files and their continuation -------------------------------------------------

// Bytes that differ at every offset's neighbourhood, so a piece written at the wrong place or
// twice changes the digest.
std::string patterned(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = char(x >> 24);
  }
  return s;
}

// The console without the progress lines that rewrite themselves (how many depends on timing).
std::string withoutProgress(const std::string& printed) {
  std::string out;
  std::string_view rest(printed);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
    rest.remove_prefix(line.size());
    // A line may hold progress pieces ending in "\r" before its real end.
    for (size_t cr; (cr = line.find('\r')) != std::string_view::npos;) {
      if (!line.starts_with("   进度: ")) break;
      line.remove_prefix(cr + 1);
    }
    out += line;
  }
  return out;
}

const std::string kReused = "   ✓ 已下载的文件 SHA256 验证通过\n";

std::string fileOf(const std::string& path) {
  return pathState(path) == PathState::kExists ? velmora::testing::readFileOrDie(path) : "<none>";
}

struct ReuseCase {
  std::string name;
  std::function<void(const std::string& dest, const std::string& content)> setUp;
  bool requestWanted;
};

void PrintTo(const ReuseCase& c, std::ostream* os) { *os << c.name; }

class ReuseTest : public DownloadTest, public ::testing::WithParamInterface<ReuseCase> {};

// A verified file in the cache is used with no request; anything else under its name is removed
// (never opened through a link) and the file fetched.
TEST_P(ReuseTest, OnlyAMatchingRegularFileIsReused) {
  const ReuseCase& c = GetParam();
  const std::string content = patterned(300000);
  const std::string dest = dir_ / "docker-1.tar.gz";
  velmora::testing::writeFile(dir_ / "victim", "victim");
  c.setUp(dest, content);
  FileMirror mirror(content);
  TlsTestServer server(*leaf_, mirror.handler());
  HttpClient cl = client();
  std::string printed;
  Result<UniqueFd> f = fetch(cl, {{"CDN", server.origin()}}, "docker-1.tar.gz", content, &printed);
  ASSERT_TRUE(f.ok()) << f.message();
  EXPECT_EQ(readFileAt(f.value().get(), dest).value(), content);
  EXPECT_EQ(fileOf(dest), content);
  EXPECT_EQ(fileOf(dir_ / "victim"), "victim");
  EXPECT_EQ(server.connections(), c.requestWanted ? 1 : 0);
  EXPECT_EQ(withoutProgress(printed),
            c.requestWanted ? kTried1 + "   进度: 100.0% (0/0 MB)\n" + kVerified : kReused);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReuseTest,
    ::testing::Values(ReuseCase{"Verified",
                                [](const std::string& d, const std::string& c) {
                                  velmora::testing::writeFile(d, c, 0600);
                                },
                                false},
                      ReuseCase{"OneByteChanged",
                                [](const std::string& d, const std::string& c) {
                                  std::string bad = c;
                                  bad[123456] ^= 1;
                                  velmora::testing::writeFile(d, bad, 0600);
                                },
                                true},
                      ReuseCase{"LinkToAMatchingCopy",
                                [](const std::string& d, const std::string& c) {
                                  velmora::testing::writeFile(d + ".elsewhere", c);
                                  ASSERT_EQ(::symlink((d + ".elsewhere").c_str(), d.c_str()), 0);
                                },
                                true},
                      ReuseCase{"Fifo",
                                [](const std::string& d, const std::string&) {
                                  ASSERT_EQ(::mkfifo(d.c_str(), 0600), 0);
                                },
                                true}),
    [](const auto& info) { return info.param.name; });

// What the cache holds before the download: nothing, the first bytes of the file, or garbage.
enum class Kept { kNothing, kPrefix, kGarbage };

struct ResumeCase {
  std::string name;
  Kept kept;
  FileMirrorOptions first, second;
  std::vector<std::string> firstRanges, secondRanges;  // "<N>" stands for "bytes=<kept>-"
  // -1: the rest of the file after <kept>; -2: the whole file after a refused answer, of which
  // the server got out what the client read before it hung up
  int64_t firstSent, secondSent;
  std::string wantOutput;  // without progress lines; "<D>" is the digest, "<G>" the garbage's
};

void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }

class ResumeTest : public DownloadTest, public ::testing::WithParamInterface<ResumeCase> {};

constexpr int64_t kKeptBytes = 1048576 + 4321;
const size_t kResumeSize = 3 * 1048576 + 777;  // under the size that gets parallel ranges

TEST_P(ResumeTest, ContinuesWhatIsKept) {
  const ResumeCase& c = GetParam();
  const std::string content = patterned(kResumeSize);
  const std::string part = dir_ / "file.bin.part";
  const std::string garbage(kKeptBytes, 'g');
  if (c.kept == Kept::kPrefix)
    velmora::testing::writeFile(part, content.substr(0, kKeptBytes), 0600);
  if (c.kept == Kept::kGarbage) velmora::testing::writeFile(part, garbage, 0600);
  FileMirror first(content, c.first), second(content, c.second);
  TlsTestServer s1(*leaf_, first.handler()), s2(*leaf_, second.handler());
  HttpClient cl = client();
  std::string printed;
  Result<UniqueFd> f =
      fetch(cl, {{"CDN", s1.origin()}, {"服务器", s2.origin()}}, "file.bin", content, &printed);
  ASSERT_TRUE(f.ok()) << f.message() << printed;
  EXPECT_EQ(readFileAt(f.value().get(), dir_ / "file.bin").value(), content);
  EXPECT_EQ(pathState(part), PathState::kAbsent);

  auto ranges = [](std::vector<std::string> v) {
    for (std::string& r : v) r = replaceAll(r, "<N>", "bytes=" + std::to_string(kKeptBytes) + "-");
    return v;
  };
  EXPECT_EQ(first.ranges(), ranges(c.firstRanges));
  EXPECT_EQ(second.ranges(), ranges(c.secondRanges));
  const int64_t rest = int64_t(kResumeSize) - kKeptBytes;
  if (c.firstSent == -2) {
    EXPECT_GE(first.bodyBytesSent(), int64_t(kResumeSize));
    EXPECT_LE(first.bodyBytesSent(), int64_t(kResumeSize) + rest);
  } else {
    EXPECT_EQ(first.bodyBytesSent(), c.firstSent < 0 ? rest : c.firstSent);
  }
  EXPECT_EQ(second.bodyBytesSent(), c.secondSent < 0 ? rest : c.secondSent);
  std::string want = replaceAll(c.wantOutput, "<D>", sha256Hex(content));
  EXPECT_EQ(withoutProgress(printed),
            replaceAll(want, "<G>", sha256Hex(garbage + content.substr(kKeptBytes))));
}

FileMirrorOptions cutAt(int64_t n) {
  FileMirrorOptions o;
  o.cutAfter = n;
  return o;
}
FileMirrorOptions with(std::function<void(FileMirrorOptions&)> f) {
  FileMirrorOptions o;
  f(o);
  return o;
}
const std::string kSize = std::to_string(kResumeSize);
const std::string kFinal3 = "   进度: 100.0% (3/3 MB)\n";
const std::string kContinued1 = "   继续下载: 已有 1 MB\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ResumeTest,
    ::testing::Values(
        // The first mirror's bytes stay; the second is asked only for the rest.
        ResumeCase{"CutAtFirstContinuedAtSecond",
                   Kept::kNothing,
                   cutAt(kKeptBytes),
                   {},
                   {""},
                   {"<N>"},
                   kKeptBytes,
                   -1,
                   kTried1 + "   ✗ 下载失败: 读取数据失败: connection closed by localhost after " +
                       std::to_string(kKeptBytes) + " of " + kSize + " body bytes\n" + kTried2 +
                       kContinued1 + kFinal3 + kVerified},
        ResumeCase{"KeptByAnEarlierRun",
                   Kept::kPrefix,
                   {},
                   {},
                   {"<N>"},
                   {},
                   -1,
                   0,
                   kTried1 + kContinued1 + kFinal3 + kVerified},
        // A 200 to a range: the whole file from that same answer (nothing is continued, and the
        // console says nothing of the kept bytes).
        ResumeCase{"RangeIgnored",
                   Kept::kPrefix,
                   with([](auto& o) { o.ranges = false; }),
                   {},
                   {"<N>"},
                   {},
                   int64_t(kResumeSize),
                   0,
                   kTried1 + kFinal3 + kVerified},
        // 416 or a 206 for other bytes: the whole file, asked again at the same mirror.
        ResumeCase{"Answer416",
                   Kept::kPrefix,
                   with([](auto& o) { o.rangeIs416 = true; }),
                   {},
                   {"<N>", ""},
                   {},
                   int64_t(kResumeSize),
                   0,
                   kTried1 + kFinal3 + kVerified},
        ResumeCase{"ContentRangeForOtherBytes",
                   Kept::kPrefix,
                   with([](auto& o) { o.contentRange = "bytes 0-99/" + kSize; }),
                   {},
                   {"<N>", ""},
                   {},
                   -2,
                   0,
                   kTried1 + kFinal3 + kVerified},
        ResumeCase{"ContentRangeWithAnotherTotal",
                   Kept::kPrefix,
                   with([](auto& o) {
                     o.contentRange = "bytes " + std::to_string(kKeptBytes) + "-" +
                                      std::to_string(kResumeSize - 1) + "/" +
                                      std::to_string(kResumeSize + 1);
                   }),
                   {},
                   {"<N>", ""},
                   {},
                   -2,
                   0,
                   kTried1 + kFinal3 + kVerified},
        // Garbage kept: the continued file fails its digest and is fetched whole once, at the
        // same mirror, before the attempt could fail.
        ResumeCase{"GarbageKept",
                   Kept::kGarbage,
                   {},
                   {},
                   {"<N>", ""},
                   {},
                   int64_t(kResumeSize) - kKeptBytes + int64_t(kResumeSize),
                   0,
                   kTried1 + kContinued1 + kFinal3 +
                       "   ✗ SHA256 验证失败: SHA256 不匹配 (期望: <D>, 实际: <G>)\n" + kFinal3 +
                       kVerified},
        // An error status says nothing about the kept bytes: the next mirror continues them.
        ResumeCase{"StatusKeeps",
                   Kept::kPrefix,
                   with([](auto& o) { o.status = 503; }),
                   {},
                   {"<N>"},
                   {"<N>"},
                   0,
                   -1,
                   kTried1 + "   ✗ 下载失败: HTTP 状态码: 503\n" + kTried2 + kContinued1 + kFinal3 +
                       kVerified}),
    [](const auto& info) { return info.param.name; });

// A slow link: each request ends at the scaled-down request limit, and every next attempt (the
// next mirror, then the next run) continues from what arrived. No byte is asked for twice.
TEST_F(DownloadTest, ContinuesPastTheRequestLimitAcrossMirrorsAndRuns) {
  const std::string content = patterned(3 * 1048576);
  FileMirrorOptions slow;
  slow.bytesPerSecond = 1200000;
  FileMirror first(content, slow), second(content, slow);
  TlsTestServer s1(*leaf_, first.handler()), s2(*leaf_, second.handler());
  const std::vector<Mirror> mirrors = {{"CDN", s1.origin()}, {"服务器", s2.origin()}};
  HttpClient cl = client(2s, 1s);
  std::string printed1;
  Result<UniqueFd> run1 = fetch(cl, mirrors, "file.bin", content, &printed1);
  ASSERT_FALSE(run1.ok());
  EXPECT_THAT(run1.message(), HasSubstr("body not complete within the 1 s request limit"));
  // How far each mirror gets within its limit depends on the machine (and an emulator): the
  // second continues what the first kept, and the run keeps what both received.
  EXPECT_THAT(withoutProgress(printed1), HasSubstr(kTried2 + "   继续下载: 已有 "));
  const int64_t kept = int64_t(fileOf(dir_ / "file.bin.part").size());
  EXPECT_GT(kept, 0);
  EXPECT_EQ(fileOf(dir_ / "file.bin.part"), content.substr(0, size_t(kept)));

  // The next run has the time the rest takes on a busy machine: what it shows is where it
  // starts, not how far a second of a loaded emulator gets.
  HttpClient patient = client(2s, 60s);
  Result<UniqueFd> run2 = fetch(patient, mirrors, "file.bin", content);
  ASSERT_TRUE(run2.ok()) << run2.message();
  EXPECT_EQ(fileOf(dir_ / "file.bin"), content);
  const std::vector<std::string> r1 = first.ranges(), r2 = second.ranges();
  ASSERT_GE(r1.size(), 2u);
  EXPECT_EQ(r1[0], "");
  EXPECT_EQ(r1[1], "bytes=" + std::to_string(kept) + "-");
  for (const std::string& r : r2) EXPECT_THAT(r, MatchesRegex("bytes=[0-9]+-"));
  // What the server wrote but the client had no time to read before a limit is sent twice, and
  // nothing else: only answers that were cut off can hold such bytes.
  const FileMirror::Sent a = first.sent(), b = second.sent();
  EXPECT_LE(a.total + b.total - int64_t(content.size()),
            a.inUnfinishedAnswers + b.inUnfinishedAnswers);
}

// --- Parallel ranges -----------------------------------------------------------------------------

const size_t kLargeSize = 24 * 1048576 + 12345;

struct ParallelCase {
  std::string name;
  FileMirrorOptions options;
  int minConnections, maxConnections;  // connections that carried body bytes
};

void PrintTo(const ParallelCase& c, std::ostream* os) { *os << c.name; }

class ParallelTest : public DownloadTest, public ::testing::WithParamInterface<ParallelCase> {};

// A mirror that serves ranges gets several connections; one that refuses them or ignores ranges
// gets one, and the file arrives whole either way, with one progress display and buffers that do
// not grow with the file.
TEST_P(ParallelTest, Download) {
  const ParallelCase& c = GetParam();
  const std::string content = patterned(kLargeSize, 7);
  FileMirror mirror(content, c.options);
  TlsTestServer server(*leaf_, mirror.handler());
  HttpClient cl = client(5s, 60s);
  resetPeakDownloadBufferBytes();
  std::string printed;
  Result<UniqueFd> f = fetch(cl, {{"CDN", server.origin()}}, "docker-1.tar.gz", content, &printed);
  ASSERT_TRUE(f.ok()) << f.message() << printed;
  EXPECT_EQ(fileOf(dir_ / "docker-1.tar.gz"), content);
  EXPECT_EQ(withoutProgress(printed), kTried1 + "   进度: 100.0% (24/24 MB)\n" + kVerified);
  EXPECT_EQ(pathState(dir_ / "docker-1.tar.gz.part.prefix"), PathState::kAbsent);
  const std::set<int> carrying = mirror.servedConnections();
  EXPECT_GE(int(carrying.size()), c.minConnections);
  EXPECT_LE(int(carrying.size()), c.maxConnections);
  // Four connections' buffers and the hashing one at most, for a file a hundred times larger.
  EXPECT_LE(peakDownloadBufferBytes(), size_t(5 * 262144));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParallelTest,
    ::testing::Values(
        ParallelCase{"CappedPerConnection", with([](auto& o) { o.bytesPerSecond = 12 << 20; }), 2,
                     4},
        ParallelCase{"OneConnectionAllowed", with([](auto& o) { o.maxConnections = 1; }), 1, 1},
        ParallelCase{"NoAcceptRanges", with([](auto& o) { o.acceptRanges = false; }), 1, 1},
        ParallelCase{"RangesIgnored", with([](auto& o) { o.ranges = false; }), 1, 4}),
    [](const auto& info) { return info.param.name; });

// The first answer reaches the end of its range while the next range's answer has not come yet,
// and carries on into it; that answer, when it comes, is dropped and its connection looks for
// other work.
TEST_F(DownloadTest, ParallelAnswerOvertakenByTheFirstIsDropped) {
  const std::string content = patterned(8 * 1048576 + 4321, 21);
  FileMirror mirror(content, with([](auto& o) {
                      o.bytesPerSecond = 4 << 20;
                      o.laterConnectionsWait = 700ms;
                    }));
  TlsTestServer server(*leaf_, mirror.handler());
  HttpClient cl = client(5s, 60s);
  std::string printed;
  Result<UniqueFd> f = fetch(cl, {{"CDN", server.origin()}}, "docker-1.tar.gz", content, &printed);
  ASSERT_TRUE(f.ok()) << f.message() << printed;
  EXPECT_EQ(fileOf(dir_ / "docker-1.tar.gz"), content);
  EXPECT_EQ(withoutProgress(printed), kTried1 + "   进度: 100.0% (8/8 MB)\n" + kVerified);
  EXPECT_GE(mirror.ranges().size(), 3u);
}

// A parallel download whose connections are all cut leaves its file with holes up to its last
// complete byte; what a kill leaves is an older record of the contiguous prefix. Either way the
// next attempt asks for the bytes from the recorded prefix, never from the file's length.
TEST_F(DownloadTest, ParallelPartialContinuesFromItsRecordedPrefix) {
  const std::string content = patterned(kLargeSize, 9);
  // Each answer is cut after 3 MiB, and the mirror sends no more than 20 MiB in all: enough
  // answers cut that way could otherwise carry the whole file, which a busy machine's timing
  // sometimes lets them do.
  FileMirror cut(content, with([](auto& o) {
                   o.cutAfter = 3 * 1048576;
                   o.cutTotalAfter = 20 * 1048576;
                 }));
  {
    TlsTestServer server(*leaf_, cut.handler());
    HttpClient cl = client();
    Result<UniqueFd> f = fetch(cl, {{"CDN", server.origin()}}, "docker-1.tar.gz", content);
    ASSERT_FALSE(f.ok());
  }
  const std::string part = dir_ / "docker-1.tar.gz.part";
  const std::string record = fileOf(part + ".prefix");
  ASSERT_NE(record, "<none>");
  const int64_t prefix = std::stoll(record);
  EXPECT_GE(prefix, 3 * 1048576);
  EXPECT_LT(prefix, int64_t(kLargeSize));
  // The reservation is given back down to the last complete byte the record names.
  int64_t end = prefix;
  std::istringstream ranges(record.substr(record.find('\n') + 1));
  for (int64_t a, b; ranges >> a >> b;) end = std::max(end, b);
  EXPECT_EQ(fileOf(part).size(), size_t(end));
  EXPECT_EQ(fileOf(part).substr(0, size_t(prefix)), content.substr(0, size_t(prefix)));

  // As a kill between two records leaves it: an older, shorter prefix.
  const int64_t older = 2 * 1048576 + 17;
  velmora::testing::writeFile(part + ".prefix", std::to_string(older) + "\n", 0600);
  FileMirror good(content);
  TlsTestServer server(*leaf_, good.handler());
  HttpClient cl = client();
  std::string printed;
  Result<UniqueFd> f = fetch(cl, {{"CDN", server.origin()}}, "docker-1.tar.gz", content, &printed);
  ASSERT_TRUE(f.ok()) << f.message();
  EXPECT_EQ(fileOf(dir_ / "docker-1.tar.gz"), content);
  ASSERT_FALSE(good.ranges().empty());
  EXPECT_EQ(good.ranges()[0], "bytes=" + std::to_string(older) + "-");
  EXPECT_THAT(printed, HasSubstr(kTried1 + "   继续下载: 已有 2 MB\n"));
}

// The complete bytes a partial file's record names: its prefix and the ranges beyond it.
int64_t recordedBytes(const std::string& record) {
  int64_t prefix = 0;
  std::vector<ByteRange> beyond;
  if (!parsePrefixRecord(record, prefix, beyond)) return -1;
  for (const ByteRange& r : beyond) prefix += r.end - r.start;
  return prefix;
}

// The first mirror breaks off at 60 %; the second refuses. The bytes stay, and the next run asks
// only for the rest.
TEST_F(DownloadTest, ACutAndARefusalKeepTheBytesForTheNextRun) {
  const std::string content = patterned(kResumeSize, 3);
  const int64_t cut = int64_t(kResumeSize) * 6 / 10;
  int closedPort;
  {
    SilentListener gone(true);
    closedPort = gone.port();
  }
  const std::string refusedAt = "127.0.0.1:" + std::to_string(closedPort);
  struct Case {
    std::string name;
    int status;  // 0: the connection is refused
    std::string cause;
  } cases[] = {
      {"404", 404, "HTTP 状态码: 404"},
      {"503", 503, "HTTP 状态码: 503"},
      {"refused", 0, "HTTP 请求失败: connect " + refusedAt + ": connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "docker-" + c.name + ".tar.gz";
    FileMirror cdn(content, cutAt(cut));
    FileMirror server(content, with([&](auto& o) { o.status = c.status; }));
    TlsTestServer s1(*leaf_, cdn.handler()), s2(*leaf_, server.handler());
    const std::string second = c.status ? s2.origin() : "https://" + refusedAt;
    HttpClient cl = client();
    std::string printed;
    Result<UniqueFd> run1 =
        fetch(cl, {{"CDN", s1.origin()}, {"服务器", second}}, name, content, &printed);
    ASSERT_FALSE(run1.ok());
    EXPECT_EQ(run1.message(), "所有下载源均失败: " + c.cause);
    EXPECT_EQ(withoutProgress(printed),
              kTried1 + "   ✗ 下载失败: 读取数据失败: connection closed by localhost after " +
                  std::to_string(cut) + " of " + kSize + " body bytes\n" + kTried2 +
                  "   ✗ 下载失败: " + c.cause + "\n");
    EXPECT_EQ(fileOf(dir_ / (name + ".part")), content.substr(0, size_t(cut)));

    FileMirror good(content);
    TlsTestServer s3(*leaf_, good.handler());
    Result<UniqueFd> run2 = fetch(cl, {{"CDN", s3.origin()}}, name, content, &printed);
    ASSERT_TRUE(run2.ok()) << run2.message();
    EXPECT_EQ(fileOf(dir_ / name), content);
    EXPECT_EQ(good.ranges(), std::vector<std::string>{"bytes=" + std::to_string(cut) + "-"});
    EXPECT_EQ(good.bodyBytesSent(), int64_t(kResumeSize) - cut);
    EXPECT_EQ(withoutProgress(printed), kTried1 + "   继续下载: 已有 1 MB\n" + kFinal3 + kVerified);
  }
}

// Connections of a parallel download that go silent, mid-body or in their handshake, hold up
// nothing: their ranges go to the others within the stall limit (scaled down here), the file
// arrives whole with few bytes sent twice, and long before the read limit.
struct StallCase {
  std::string name;
  FileMirrorOptions options;
  int handshakesPast;  // see TlsTestServer
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class StallTest : public DownloadTest, public ::testing::WithParamInterface<StallCase> {};

TEST_P(StallTest, OthersTakeOver) {
  const StallCase& c = GetParam();
  const std::string content = patterned(kLargeSize, 11);
  FileMirror mirror(content, c.options);
  TlsTestServer server(*leaf_, mirror.handler());
  server.handshakesPast = c.handshakesPast;
  // No read waits for the client's own read limit: every connection of the ranges waits at most
  // the stall limit, so the download ends long before this one, however slow the machine.
  constexpr auto kReadLimit = 60s;
  HttpClient cl = client(kReadLimit, 120s);
  cl.stallLimit = 300ms;
  std::string printed;
  const auto start = Clock::now();
  Result<UniqueFd> f = fetch(cl, {{"CDN", server.origin()}}, "docker-1.tar.gz", content, &printed);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(f.ok()) << f.message() << printed;
  EXPECT_EQ(fileOf(dir_ / "docker-1.tar.gz"), content);
  EXPECT_EQ(withoutProgress(printed), kTried1 + "   进度: 100.0% (24/24 MB)\n" + kVerified);
  EXPECT_LT(took, kReadLimit);
  // What connections had sent into the ranges taken from them is all that comes twice.
  EXPECT_LE(mirror.bodyBytesSent() - int64_t(kLargeSize), mirror.sentIntoRangesTakenOver());
  EXPECT_LE(mirror.ranges().size(), 12u);
}

INSTANTIATE_TEST_SUITE_P(Cases, StallTest,
                         ::testing::Values(StallCase{"OneOfFourStallsMidBody", with([](auto& o) {
                                                       o.bytesPerSecond = 12 << 20;
                                                       o.stallConnection = 3;
                                                       o.stallAfter = 100 * 1024;
                                                     }),
                                                     0},
                                           StallCase{"TheFirstStallsMidBody", with([](auto& o) {
                                                       o.bytesPerSecond = 12 << 20;
                                                       o.stallConnection = 1;
                                                       o.stallAfter = 3 << 20;
                                                     }),
                                                     0},
                                           StallCase{"NoSecondHandshake", with([](auto& o) {
                                                       o.bytesPerSecond = 12 << 20;
                                                     }),
                                                     1}),
                         [](const auto& info) { return info.param.name; });

// A client's stop descriptor (set on the copy that fetches an archive beside another, when it is
// no longer wanted) ends the download wherever it waits: a body gone silent, with the speed
// floor's descriptor joined to it or without, the connection of parallel ranges, and the connects
// of the attempts that follow (the later mirror here would serve the file). Every read limit is
// far beyond the test's, so a stop that goes unheard shows as a time-out or a download that
// completes, never as "given up".
TEST_F(DownloadTest, AStoppedClientGivesUpWhereverItWaits) {
  struct Case {
    const char* name;
    size_t size;
    FileMirrorOptions options;
    size_t mirrors;
    int64_t stopAfter;  // stopped once the mirror has sent this many bytes (-1: before it starts)
  };
  const Case cases[] = {
      {"a silent body", 300000, with([](auto& o) {
         o.ranges = false;
         o.stallConnection = 1;
         o.stallAfter = 64 * 1024;
       }),
       1, 64 * 1024},
      {"a silent body under the speed floor", 300000, with([](auto& o) {
         o.ranges = false;
         o.stallConnection = 1;
         o.stallAfter = 64 * 1024;
       }),
       2, 64 * 1024},
      {"parallel ranges gone silent", kLargeSize, with([](auto& o) {
         o.stallConnection = 1;
         o.stallAfter = 3 << 20;
         o.maxConnections = 1;
       }),
       1, 3 << 20},
      {"stopped before the first connect", 300000, {}, 2, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string content = patterned(c.size, 5);
    FileMirror mirror(content, c.options);
    TlsTestServer server(*leaf_, mirror.handler());
    const std::vector<Mirror> mirrors = {{"CDN", server.origin()}, {"服务器", server.origin()}};
    HttpClient cl = client(60s, 120s);
    cl.stallLimit = 60s;
    cl.speedFloorWindow = 60s;
    UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    ASSERT_TRUE(stop.valid());
    cl.stopFd = stop.get();
    auto raise = [&] {
      const uint64_t one = 1;
      EXPECT_EQ(::write(stop.get(), &one, sizeof one), ssize_t(sizeof one));
    };
    if (c.stopAfter < 0) raise();
    // The stop comes once the mirror has sent what it sends before it goes silent: the client
    // then waits for more, or is about to.
    std::atomic<bool> ended{false};
    std::thread stopper([&] {
      while (c.stopAfter >= 0 && !ended) {
        if (mirror.bodyBytesSent() >= c.stopAfter) {
          raise();
          break;
        }
        std::this_thread::sleep_for(5ms);
      }
    });
    std::mutex mu;
    std::string printed;
    DownloadSink sink = [&](const DownloadEvent& e) {
      std::lock_guard<std::mutex> lock(mu);
      printed += downloadLine(e);
    };
    Result<UniqueFd> f = downloadFile(cl, {mirrors.begin(), mirrors.begin() + c.mirrors},
                                      velmora::testing::holdDir(dir.path()), "docker-1.tar.gz",
                                      sha256Hex(content), -1, {}, sink);
    ended = true;
    stopper.join();
    ASSERT_FALSE(f.ok()) << printed;
    EXPECT_THAT(f.message(), ::testing::HasSubstr("given up"));
    size_t failures = 0;
    for (std::string_view line : split(printed, '\n')) {
      if (line.find("✗ 下载失败") == std::string_view::npos) continue;
      ++failures;
      EXPECT_NE(line.find("given up"), std::string_view::npos) << line;
    }
    EXPECT_GE(failures, c.mirrors) << printed;
  }
}

// The lines of a download made while another waits for its verdict wait for the other's: held in
// order, of each run of progress lines the last, then shown as they come.
TEST(HeldLinesTest, ShownAfterTheOtherDownloadInTheirOrder) {
  const Mirror cdn{"CDN", "https://cdn.test"}, server{"服务器", "https://dl.test"};
  const Error cut{"读取数据失败: cut"};
  auto progress = [](int64_t mb) {
    return DownloadEvent{.kind = DownloadEvent::kProgress, .bytes = mb << 20, .total = 10 << 20};
  };
  StdoutCapture out;
  HeldLines held;
  const DownloadSink sink = held.sink();
  std::thread beside([&] {
    sink({.kind = DownloadEvent::kAttempt, .mirror = &cdn});
    for (int64_t mb : {1, 2, 3}) sink(progress(mb));
    sink({.kind = DownloadEvent::kFailed, .mirror = &cdn, .error = &cut});
    sink({.kind = DownloadEvent::kAttempt, .mirror = &server});
    sink({.kind = DownloadEvent::kPrefix, .bytes = 5 << 20, .fd = 0});
    sink(progress(5));
  });
  consoleWrite("the other download's line\n");
  beside.join();
  held.release();
  sink(progress(9));
  sink({.kind = DownloadEvent::kReceived, .bytes = 10 << 20, .total = 10 << 20});
  EXPECT_EQ(out.stop(),
            "the other download's line\n"
            "   尝试从CDN下载...\n"
            "   进度: 30.0% (3/10 MB)\r"
            "   ✗ 下载失败: 读取数据失败: cut\n"
            "   尝试从服务器下载...\n"
            "   进度: 50.0% (5/10 MB)\r"
            "   进度: 90.0% (9/10 MB)\r"
            "   进度: 100.0% (10/10 MB)\n");
}

// CPU time of this process so far: every thread's, the test servers' included.
Clock::duration cpuTime() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto of = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return of(ru.ru_utime) + of(ru.ru_stime);
}

// Waiting costs no CPU: a download whose connections go silent (mid-body, or in their handshake)
// waits in poll and on condition variables until its limits end it, never in a loop that looks
// again and again. The same download is run with a short and with a long stall limit: the longer
// waits add wall time, and a busy wait would add as much CPU time (a whole core for as long as it
// waits), where waiting properly adds next to none. What the download does besides waiting (a
// handshake, 64 KiB of data, its threads) costs the same in both runs, however slow or busy the
// machine. A first run only warms the code paths (an emulator translates code once, at a cost).
TEST_F(DownloadTest, WaitingOnSilentConnectionsTakesNoCpu) {
  struct Case {
    std::string name;
    size_t size;  // 8 MiB or more: parallel ranges
    int handshakesPast;
  } cases[] = {
      {"one connection", kResumeSize, 0},
      {"parallel ranges, no second handshake", size_t(8 << 20) + 12345, 1},
  };
  const std::string content = patterned(size_t(8 << 20) + 12345, 19);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = content.substr(0, c.size);
    const std::string digest = sha256Hex(file);
    struct Run {
      Clock::duration cpu, wall;
    };
    auto run = [&](Clock::duration stall) {
      FileMirror mirror(file, with([](auto& o) {
                          o.stallConnection = 1;
                          o.stallAfter = 64 * 1024;
                        }));
      TlsTestServer server(*leaf_, mirror.handler());
      server.handshakesPast = c.handshakesPast;
      HttpClient cl = client(stall, 60s);
      cl.stallLimit = stall;
      static int n = 0;
      const std::string name = "docker-" + std::to_string(++n);
      StdoutCapture out;
      const Clock::duration cpu0 = cpuTime();
      const Clock::time_point wall0 = Clock::now();
      EXPECT_FALSE(downloadFile(cl, {{"CDN", server.origin()}}, held(), name, digest).ok());
      return Run{cpuTime() - cpu0, Clock::now() - wall0};
    };
    (void)run(200ms);
    const Run brief = run(200ms), longer = run(1500ms);
    const Clock::duration waited = longer.wall - brief.wall, spent = longer.cpu - brief.cpu;
    EXPECT_GE(waited, 1s);
    EXPECT_LT(spent * 10, waited) << "CPU " << std::chrono::duration<double>(brief.cpu).count()
                                  << " s in " << std::chrono::duration<double>(brief.wall).count()
                                  << " s, then "
                                  << std::chrono::duration<double>(longer.cpu).count() << " s in "
                                  << std::chrono::duration<double>(longer.wall).count() << " s";
  }
}

// A mirror that trickles on every connection, far below the speed floor (scaled down here), is
// left for the next within the floor's window, and what it sent is continued there, not fetched
// again. When the next lacks the file, the trickling one is tried once more without the floor,
// and the file comes from it.
TEST_F(DownloadTest, ATricklingMirrorGivesWayToTheNext) {
  struct Case {
    std::string name;
    size_t size;
    int nextStatus;  // 0: the next mirror serves the file
  } cases[] = {
      {"the next has it", 100 * 1024 + 7, 0},
      {"the next lacks it", 100 * 1024 + 7, 404},
      {"the next has it, parallel ranges", kLargeSize, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = patterned(c.size, 23);
    const std::string name =
        "docker-" + std::to_string(c.nextStatus) + "-" + std::to_string(c.size);
    FileMirror cdn(content, with([](auto& o) { o.bytesPerSecond = 20000; }));
    FileMirror server(content, with([&](auto& o) { o.status = c.nextStatus; }));
    TlsTestServer s1(*leaf_, cdn.handler()), s2(*leaf_, server.handler());
    HttpClient cl = client(2s, 60s);
    // The window holds the lookup, connect and handshake too: long enough for an emulator on a
    // busy machine to have had some of the trickle (the test needs bytes to continue), short of
    // what the trickle takes for the whole file.
    cl.speedFloorWindow = 2s;
    cl.speedFloorBytes = 512 * 1024;
    std::string printed;
    Result<UniqueFd> f =
        fetch(cl, {{"CDN", s1.origin()}, {"服务器", s2.origin()}}, name, content, &printed);
    ASSERT_TRUE(f.ok()) << f.message() << printed;
    EXPECT_EQ(fileOf(dir_ / name), content);
    const std::string shown = withoutProgress(printed);
    EXPECT_THAT(shown, MatchesRegex("   尝试从CDN下载...\n"
                                    "   ✗ 下载失败: too slow: [0-9]+ bytes in the last 2 s\n"
                                    "   尝试从服务器下载...\n.*"));
    const std::vector<std::string> again = c.nextStatus ? cdn.ranges() : server.ranges();
    ASSERT_FALSE(again.empty());
    if (c.nextStatus == 0) {
      EXPECT_THAT(shown, HasSubstr(kTried2 + "   继续下载: 已有 0 MB\n"));
      EXPECT_THAT(shown, Not(HasSubstr("✗ SHA256")));
      EXPECT_THAT(again[0], MatchesRegex("bytes=[1-9][0-9]*-"));
    } else {
      EXPECT_THAT(shown, HasSubstr(kTried2 + "   ✗ 下载失败: HTTP 状态码: 404\n" + kTried1 +
                                   "   继续下载: 已有 0 MB\n"));
      EXPECT_THAT(shown, HasSubstr(kVerified));
      ASSERT_EQ(again.size(), 2u);
      EXPECT_THAT(again[1], MatchesRegex("bytes=[1-9][0-9]*-"));
    }
    // Nothing the trickling mirror delivered is asked for again: one connection continues from
    // where it ended; over parallel ranges, what comes twice is at most what an answer ran on
    // into the bytes kept (no more than the trickling mirror sent) or into a range another
    // connection took over.
    const int64_t from = std::stoll(again.back().substr(6));
    if (c.size < size_t(8 << 20)) {
      if (c.nextStatus == 0) {
        EXPECT_EQ(server.bodyBytesSent(), int64_t(c.size) - from);
      }
    } else {
      EXPECT_LE(cdn.bodyBytesSent() + server.bodyBytesSent() - int64_t(c.size),
                cdn.bodyBytesSent() + server.sentIntoRangesTakenOver());
    }
  }
}

// The floor counts from the attempt's start: a mirror whose connect or handshake never completes
// gives way at the floor, long before its connect and read limits.
TEST_F(DownloadTest, AMirrorThatNeverAnswersGivesWayAtTheFloor) {
  const std::string content = patterned(100 * 1024 + 3, 31);
  for (bool accepts : {false, true}) {
    SCOPED_TRACE(accepts ? "accepts and says nothing" : "never accepts");
    SilentListener silent(accepts);
    FileMirror good(content);
    TlsTestServer server(*leaf_, good.handler());
    HttpClient cl = client(60s, 120s);
    cl.speedFloorWindow = 500ms;
    cl.speedFloorBytes = 128 * 1024;
    std::string printed;
    const auto start = Clock::now();
    Result<UniqueFd> f = fetch(cl,
                               {{"CDN", "https://127.0.0.1:" + std::to_string(silent.port())},
                                {"服务器", server.origin()}},
                               accepts ? "a" : "b", content, &printed);
    ASSERT_TRUE(f.ok()) << f.message() << printed;
    EXPECT_LT(Clock::now() - start, 60s);
    EXPECT_EQ(withoutProgress(printed), kTried1 +
                                            "   ✗ 下载失败: too slow: 0 bytes in the last 0.5 s\n" +
                                            kTried2 + "   进度: 100.0% (0/0 MB)\n" + kVerified);
  }
}

// A partial file whose record keeps no prefix but a range beyond it, which holds garbage: the
// continued file fails its digest and is fetched whole once more at the same mirror, the only one
// that has it.
TEST_F(DownloadTest, ContinuedRangesThatFailTheDigestAreFetchedWholeOnceMore) {
  const std::string content = patterned(kLargeSize, 29);
  const std::string name = "docker-1.tar.gz";
  constexpr int64_t kFrom = 4 << 20, kTo = 12 << 20;
  velmora::testing::writeFile(dir_ / (name + ".part"),
                              std::string(kFrom, '\0') + std::string(kTo - kFrom, 'g'), 0600);
  velmora::testing::writeFile(dir_ / (name + ".part.prefix"), prefixRecordText(0, {{kFrom, kTo}}),
                              0600);
  FileMirror cdn(content, with([](auto& o) { o.bytesPerSecond = 24 << 20; }));
  FileMirror server(content, with([](auto& o) { o.status = 404; }));
  TlsTestServer s1(*leaf_, cdn.handler()), s2(*leaf_, server.handler());
  HttpClient cl = client();
  std::string printed;
  Result<UniqueFd> f =
      fetch(cl, {{"CDN", s1.origin()}, {"服务器", s2.origin()}}, name, content, &printed);
  ASSERT_TRUE(f.ok()) << f.message() << printed;
  EXPECT_EQ(fileOf(dir_ / name), content);
  EXPECT_THAT(withoutProgress(printed),
              MatchesRegex("   尝试从CDN下载...\n"
                           "   继续下载: 已有 8 MB\n"
                           "   进度: 100.0% \\(24/24 MB\\)\n"
                           "   ✗ SHA256 验证失败: SHA256 不匹配 \\(期望: [0-9a-f]{64}, 实际: "
                           "[0-9a-f]{64}\\)\n"
                           "   进度: 100.0% \\(24/24 MB\\)\n"
                           "   ✓ SHA256 验证通过\n"));
  EXPECT_TRUE(server.ranges().empty());
  // The missing bytes, then the whole file, and nothing more than connections that were dropped
  // had sent.
  const FileMirror::Sent sent = cdn.sent();
  const int64_t asked = int64_t(kLargeSize) - (kTo - kFrom) + int64_t(kLargeSize);
  EXPECT_GE(sent.total, asked);
  EXPECT_LE(sent.total - asked, sent.inUnfinishedAnswers);
}

// A parallel download ended at several moments (every connection cut once the mirror has sent so
// much, as a kill leaves it) keeps what arrived, its holes' neighbours included, and the next run
// asks only for what is missing.
TEST_F(DownloadTest, ParallelDownloadEndedAtAnyMomentIsContinuedFromWhatArrived) {
  const std::string content = patterned(kLargeSize, 13);
  const std::string digest = sha256Hex(content);
  for (int64_t sent : {int64_t(3) << 20, int64_t(10) << 20, int64_t(20) << 20}) {
    SCOPED_TRACE(sent);
    const std::string name = "docker-" + std::to_string(sent) + ".tar.gz";
    const std::string part = dir_ / (name + ".part");
    FileMirror dying(content, with([&](auto& o) {
                       o.bytesPerSecond = 16 << 20;
                       o.cutTotalAfter = sent;
                     }));
    {
      TlsTestServer server(*leaf_, dying.handler());
      HttpClient cl = client();
      cl.stallLimit = 300ms;
      StdoutCapture out;
      ASSERT_FALSE(shownDownload(cl, {{"CDN", server.origin()}}, held(), name, digest).ok());
    }
    ASSERT_EQ(dying.bodyBytesSent(), sent);
    // All that arrived is kept, but for what connections had sent into ranges taken from them
    // (another connection was asked for those bytes, and had not sent them yet).
    const int64_t kept = recordedBytes(fileOf(part + ".prefix"));
    EXPECT_GE(kept, sent - dying.sentIntoRangesTakenOver());
    EXPECT_LE(kept, sent);
    // What the record names is the file's.
    int64_t prefix = 0;
    std::vector<ByteRange> beyond;
    ASSERT_TRUE(parsePrefixRecord(fileOf(part + ".prefix"), prefix, beyond));
    const std::string bytes = fileOf(part);
    EXPECT_EQ(bytes.substr(0, size_t(prefix)), content.substr(0, size_t(prefix)));
    for (const ByteRange& r : beyond) {
      EXPECT_EQ(bytes.substr(size_t(r.start), size_t(r.end - r.start)),
                content.substr(size_t(r.start), size_t(r.end - r.start)));
    }

    FileMirror good(content, with([](auto& o) { o.bytesPerSecond = 16 << 20; }));
    TlsTestServer server(*leaf_, good.handler());
    HttpClient cl = client();
    StdoutCapture out;
    Result<UniqueFd> f = shownDownload(cl, {{"CDN", server.origin()}}, held(), name, digest);
    const std::string printed = out.stop();
    ASSERT_TRUE(f.ok()) << f.message() << printed;
    EXPECT_EQ(fileOf(dir_ / name), content);
    EXPECT_THAT(printed, HasSubstr(kTried1 + "   继续下载: 已有 " + std::to_string(kept / 1048576) +
                                   " MB\n"));
    // Only what is missing is asked for. What comes twice is what an answer had sent on into
    // the ranges kept (the first answer runs to the end of the file until it is dropped) or into
    // a range another connection took over.
    int64_t intoKept = 0;
    for (const auto& [from, to] : good.answerSpans()) {
      for (const ByteRange& r : beyond) {
        intoKept += std::max<int64_t>(0, std::min(to, r.end) - std::max(from, r.start));
      }
    }
    EXPECT_GE(good.bodyBytesSent(), int64_t(kLargeSize) - kept);
    EXPECT_LE(good.bodyBytesSent() - (int64_t(kLargeSize) - kept),
              good.sentIntoRangesTakenOver() + intoKept);
  }
}

// A connection silent while it holds bytes it has read and not yet written: another takes the rest
// of its range over from where it had written, and is refused (the mirror went away), and then the
// silent connection is cut. What it held arrived, and is kept.
TEST_F(DownloadTest, BytesHeldByAConnectionTakenOverAreKeptWhenTheTakerGetsNothing) {
  const std::string content = patterned(kLargeSize, 31);
  const std::string name = "docker-1.tar.gz";
  const std::string part = dir_ / (name + ".part");
  // Two gaps, so two connections: the first answer's (it stalls past one write block) and one
  // that fetches the other and then, idle, takes the stalled one's rest.
  constexpr int64_t kGap = 1536 << 10, kHeld = (256 + 100) << 10, kLastGap = 2560 << 10;
  const int64_t lastGap = int64_t(kLargeSize) - kLastGap;
  velmora::testing::writeFile(part, std::string(kGap, '\0') + content.substr(kGap), 0600);
  velmora::testing::writeFile(part + ".prefix", prefixRecordText(0, {{kGap, lastGap}}), 0600);
  FileMirror dying(content, with([&](auto& o) {
                     o.stallConnection = 1;
                     o.stallAfter = kHeld;
                     o.stallUntilRefused = true;
                     o.cutTotalAfter = kHeld + kLastGap;
                   }));
  {
    TlsTestServer server(*leaf_, dying.handler());
    // Long enough that the stalled read outlasts the other connection's range and the fifth of
    // it after which that one takes over: the cut, not a limit, ends the stalled read.
    HttpClient cl = client(20s, 120s);
    cl.stallLimit = 20s;
    StdoutCapture out;
    ASSERT_FALSE(
        shownDownload(cl, {{"CDN", server.origin()}}, held(), name, sha256Hex(content)).ok());
    // The rest was asked for from where the stalled connection had written (and refused).
    std::vector<std::string> ranges;
    for (const auto& r : server.requests()) ranges.push_back(requestHeader(r.head, "Range"));
    EXPECT_THAT(ranges, Contains("bytes=262144-" + std::to_string(kGap - 1)));
  }
  ASSERT_EQ(dying.bodyBytesSent(), kHeld + kLastGap);
  int64_t prefix = 0;
  std::vector<ByteRange> beyond;
  ASSERT_TRUE(parsePrefixRecord(fileOf(part + ".prefix"), prefix, beyond));
  EXPECT_EQ(prefix, kHeld);
  EXPECT_EQ(beyond, (std::vector<ByteRange>{{kGap, int64_t(kLargeSize)}}));
  EXPECT_EQ(fileOf(part).substr(0, size_t(prefix)), content.substr(0, size_t(prefix)));
}

// A length announced longer than the file: the ranges past its end are refused, and the cause
// says that the length was wrong.
TEST_F(DownloadTest, AnnouncedLengthLongerThanTheFileIsSaidAsSuch) {
  const std::string content = patterned(kLargeSize, 17);
  FileMirror liar(content, with([](auto& o) {
                    o.bytesPerSecond = 12 << 20;
                    o.announcedSize = 40 << 20;
                  }));
  TlsTestServer server(*leaf_, liar.handler());
  HttpClient cl = client();
  cl.stallLimit = 300ms;
  std::string printed;
  Result<UniqueFd> f = fetch(cl, {{"CDN", server.origin()}}, "docker-1.tar.gz", content, &printed);
  ASSERT_FALSE(f.ok());
  EXPECT_THAT(f.message(), MatchesRegex("所有下载源均失败: 读取数据失败: https://localhost:[0-9]+/"
                                        "docker-1.tar.gz: announced length of 41943040 bytes.*"));
  EXPECT_THAT(printed, Not(HasSubstr("416\n")));
}

// --- Bounds and the free-space reserve -----------------------------------------------------------

// The length of the file at `path` (-1: there is none).
int64_t lengthOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

// Writes `piece` again and again after `head` until the client hangs up (64 MiB at most).
Handler endless(const std::string& head, const std::string& piece) {
  return [head, piece](const ServedRequest&, Exchange& ex) {
    flood(ex, head, piece);
    ex.closeAfter();
  };
}

const size_t kBoundedSize = 2 * 1048576 + 333;
const int64_t kBoundKept = 1048576 + 77;

struct BoundCase {
  std::string name;
  int64_t kept;  // bytes of the file already in its partial file
  std::function<Handler(const std::string& content)> first;
  std::string cause;  // "<O>" stands for the first mirror's origin, "<N>" for the bound
  std::string secondRange;
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

class BoundTest : public DownloadTest, public ::testing::WithParamInterface<BoundCase> {};

// The bound is the archive's size in the manifest. A mirror that sends or announces more fails
// that attempt, without writing a byte past the bound or reserving room for what it announced;
// the next mirror then finds what was kept before, and continues it.
TEST_P(BoundTest, NothingPastTheBoundIsKept) {
  const BoundCase& c = GetParam();
  const std::string content = patterned(kBoundedSize, 3);
  const std::string part = dir_ / "docker-1.tar.gz.part";
  if (c.kept > 0) velmora::testing::writeFile(part, content.substr(0, size_t(c.kept)), 0600);
  TlsTestServer s1(*leaf_, c.first(content));
  FileMirror good(content);
  std::atomic<int64_t> left{-2};  // the partial file as the second mirror's first request finds it
  TlsTestServer s2(*leaf_, [&, serve = good.handler()](const ServedRequest& r, Exchange& ex) {
    int64_t none = -2;
    left.compare_exchange_strong(none, lengthOf(part));
    serve(r, ex);
  });
  HttpClient cl = client(2s, 20s);
  StdoutCapture out;
  Result<UniqueFd> f = shownDownload(cl, {{"CDN", s1.origin()}, {"服务器", s2.origin()}}, held(),
                                     "docker-1.tar.gz", sha256Hex(content), int64_t(kBoundedSize));
  const std::string printed = out.stop();
  ASSERT_TRUE(f.ok()) << f.message() << printed;
  EXPECT_EQ(fileOf(dir_ / "docker-1.tar.gz"), content);
  EXPECT_LE(left.load(), int64_t(kBoundedSize));
  EXPECT_EQ(std::max<int64_t>(left.load(), 0), c.kept);  // none, or what was kept before
  EXPECT_EQ(good.ranges(), std::vector<std::string>{c.secondRange});
  // Only bytes really continued are said to be.
  const std::string continued = c.kept > 0 ? "   继续下载: 已有 1 MB\n" : "";
  EXPECT_EQ(
      withoutProgress(printed),
      kTried1 + "   ✗ 下载失败: " +
          replaceAll(replaceAll(c.cause, "<O>", s1.origin()), "<N>", std::to_string(kBoundedSize)) +
          "\n" + kTried2 + continued + "   进度: 100.0% (2/2 MB)\n" + kVerified);
}

const std::string kOver = std::to_string(kBoundedSize + 1);
const std::string kHuge = "250000000";

INSTANTIATE_TEST_SUITE_P(
    Cases, BoundTest,
    ::testing::Values(
        BoundCase{"EndlessChunkedBody", 0,
                  [](const std::string&) {
                    return endless(kChunkedHead, "10000\r\n" + std::string(65536, 'c') + "\r\n");
                  },
                  "下载失败: <O>/docker-1.tar.gz: body is over the limit of <N> bytes", ""},
        BoundCase{"EndlessBodyUntilClose", 0,
                  [](const std::string& content) {
                    return endless("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + content,
                                   std::string(65536, 'u'));
                  },
                  "下载失败: <O>/docker-1.tar.gz: body is over the limit of <N> bytes", ""},
        BoundCase{"LengthOneByteOver", 0,
                  [](const std::string& content) {
                    return serve("HTTP/1.1 200 OK\r\nContent-Length: " + kOver + "\r\n\r\n" +
                                 content + "x");
                  },
                  "读取数据失败: <O>/docker-1.tar.gz: body of " + kOver +
                      " bytes is over the limit of <N> bytes",
                  ""},
        // A mirror that serves ranges would get the whole announced length reserved at once.
        BoundCase{"LengthOverWithRanges", 0,
                  [](const std::string& content) {
                    return endless("HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: " +
                                       kHuge + "\r\n\r\n" + content,
                                   std::string(65536, 'r'));
                  },
                  "读取数据失败: <O>/docker-1.tar.gz: body of " + kHuge +
                      " bytes is over the limit of <N> bytes",
                  ""},
        // The bytes kept from before stay when a mirror's answer to the range is refused.
        BoundCase{"RangeOfALargerFile", kBoundKept,
                  [](const std::string& content) {
                    const int64_t total = std::stoll(kHuge);
                    return endless("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                                       std::to_string(kBoundKept) + "-" +
                                       std::to_string(total - 1) + "/" + kHuge +
                                       "\r\nContent-Length: " + std::to_string(total - kBoundKept) +
                                       "\r\n\r\n" + content.substr(size_t(kBoundKept)),
                                   std::string(65536, 'r'));
                  },
                  "读取数据失败: <O>/docker-1.tar.gz: file of " + kHuge +
                      " bytes is over the limit of <N> bytes",
                  "bytes=" + std::to_string(kBoundKept) + "-"}),
    [](const auto& info) { return info.param.name; });

// A partial file longer than the archive cannot be a piece of it: it is discarded, not continued.
TEST_F(DownloadTest, PartialFileLongerThanTheArchiveIsDiscarded) {
  const std::string content = patterned(300000, 5);
  velmora::testing::writeFile(dir_ / "docker-1.tar.gz.part", content + "trailing junk", 0600);
  FileMirror mirror(content);
  TlsTestServer server(*leaf_, mirror.handler());
  HttpClient cl = client();
  StdoutCapture out;
  Result<UniqueFd> f = shownDownload(cl, {{"CDN", server.origin()}}, held(), "docker-1.tar.gz",
                                     sha256Hex(content), int64_t(content.size()));
  const std::string printed = out.stop();
  ASSERT_TRUE(f.ok()) << f.message();
  EXPECT_EQ(fileOf(dir_ / "docker-1.tar.gz"), content);
  EXPECT_EQ(mirror.ranges(), std::vector<std::string>{""});
  EXPECT_EQ(withoutProgress(printed), kTried1 + kDone + kVerified);
}

// Fills `path` with `bytes` bytes.
bool fill(const std::string& path, int64_t bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  const std::string block(1 << 20, 'f');
  for (; fd.valid() && bytes > 0; bytes -= int64_t(block.size())) {
    if (::write(fd.get(), block.data(), size_t(std::min<int64_t>(bytes, 1 << 20))) < 0) {
      return false;
    }
  }
  return fd.valid();
}

// Free MiB of the file system holding `path`.
int64_t freeMiB(const std::string& path) {
  struct statvfs vfs;
  if (::statvfs(path.c_str(), &vfs) != 0) return -1;
  return int64_t(vfs.f_bavail * vfs.f_frsize) >> 20;
}

constexpr int kMiBs = 1 << 20;

// Drops the continuation lines: whether a mirror's bytes stay for the next one is not what
// these tests look at.
std::string withoutContinuation(const std::string& printed) {
  std::string out;
  for (size_t pos = 0; pos < printed.size();) {
    const size_t nl = std::min(printed.find('\n', pos), printed.size() - 1);
    const std::string line = printed.substr(pos, nl + 1 - pos);
    if (!line.starts_with("   继续下载: ")) out += line;
    pos = nl + 1;
  }
  return out;
}

// On a 40 MiB disk the reserve is 2 MiB. A download whose announced length would eat into it
// fails before a byte is written or reserved; one without a length stops once it has; either
// way at each mirror, and the disk keeps free what it had, or about the reserve's worth.
TEST_F(DownloadTest, FreeSpaceReserveOnASmallDisk) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  const std::string mnt = dir_ / "small";
  const std::string content = patterned(12 * kMiBs, 11);
  const std::string result = onSmallDisk(mnt, "40m", [&] {
    if (!fill(mnt + "/other", 31 * kMiBs)) return std::string("SKIP fill");  // 9 MiB stay free
    FileMirror ranged(content);
    TlsTestServer known(*leaf_, ranged.handler());
    TlsTestServer unknown(*leaf_,
                          endless(kChunkedHead, "10000\r\n" + std::string(65536, 'c') + "\r\n"));
    HttpClient cl = client(2s, 20s);
    HeldDir dir = velmora::testing::holdDir(mnt);
    std::string report;
    for (TlsTestServer* s : {&known, &unknown}) {
      StdoutCapture out;
      Result<UniqueFd> f = shownDownload(cl, {{"CDN", s->origin()}, {"服务器", s->origin()}}, dir,
                                         "docker-1.tar.gz", sha256Hex(content),
                                         s == &known ? int64_t(content.size()) : int64_t(1) << 31);
      report += withoutContinuation(withoutProgress(out.stop()));
      const int64_t free = freeMiB(mnt), part = lengthOf(mnt + "/docker-1.tar.gz.part");
      report += s == &known ? "free " + std::to_string(free) + " MiB, partial file " +
                                  std::to_string(std::max<int64_t>(part, 0)) + "\n"
                            : std::string(free >= 1 && part <= 8 * kMiBs ? "reserve kept\n"
                                                                         : "disk filled\n");
      (void)::unlink((mnt + "/docker-1.tar.gz.part").c_str());
    }
    return report;
  });
  if (result.rfind("SKIP ", 0) == 0) GTEST_SKIP() << result;
  const std::string known = "   ✗ 下载失败: 写入文件失败: 空间不足: " + mnt +
                            "/docker-1.tar.gz.part 需要 14 MB (含保留 2 MB)，可用 9 MB\n";
  const std::string unknown = "   ✗ 下载失败: 下载失败: 空间不足: " + mnt +
                              "/docker-1.tar.gz.part 需要 2 MB (含保留 2 MB)，可用 1 MB\n";
  EXPECT_EQ(result, kTried1 + known + kTried2 + known + "free 9 MiB, partial file 0\n" + kTried1 +
                        unknown + kTried2 + unknown + "reserve kept\n");
}

// The disk fills while the download runs (the old engine writes): the download stops at its
// next look, and what it had reserved for the rest of the file is given back.
TEST_F(DownloadTest, FreeSpaceReserveWhenTheDiskFillsMeanwhile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  const std::string mnt = dir_ / "small";
  const std::string content = patterned(24 * kMiBs, 13);
  for (bool ranges : {true, false}) {
    SCOPED_TRACE(ranges ? "ranges" : "one connection");
    const std::string result = onSmallDisk(mnt, "40m", [&] {
      // After 4 MiB of the body, 15 MiB of the 40 are taken by someone else.
      TlsTestServer server(*leaf_, [&](const ServedRequest& r, Exchange& ex) {
        if (!requestHeader(r.head, "Range").empty()) {
          ex.write(httpResponse(503, "busy\n"));
          return;
        }
        ex.write("HTTP/1.1 200 OK\r\n" + std::string(ranges ? "Accept-Ranges: bytes\r\n" : "") +
                 "Content-Length: " + std::to_string(content.size()) + "\r\n\r\n");
        ex.write(std::string_view(content).substr(0, 4 * kMiBs));
        if (!fill(mnt + "/engine-data", 15 * kMiBs)) return;
        ex.write(std::string_view(content).substr(4 * kMiBs));
      });
      HttpClient cl = client(2s, 20s);
      StdoutCapture out;
      Result<UniqueFd> f =
          shownDownload(cl, {{"CDN", server.origin()}}, velmora::testing::holdDir(mnt),
                        "docker-1.tar.gz", sha256Hex(content), int64_t(content.size()));
      out.stop();
      struct stat st {};
      ::stat((mnt + "/docker-1.tar.gz.part").c_str(), &st);
      // Without the reservation given back: 40 - 15 - 24 = 1 MiB free.
      return (f.ok() ? std::string("downloaded") : f.message()) + "\n" +
             (freeMiB(mnt) >= 13 && st.st_blocks * 512 <= 12 * kMiBs
                  ? "reservation given back"
                  : "free " + std::to_string(freeMiB(mnt)) + " MiB");
    });
    if (result.rfind("SKIP ", 0) == 0) GTEST_SKIP() << result;
    EXPECT_THAT(result, MatchesRegex("所有下载源均失败: 写入文件失败: 空间不足: " + mnt +
                                     "/docker-1.tar.gz.part 需要 [0-9]+ MB .*\n"
                                     "reservation given back"));
  }
}

TEST_F(DownloadTest, TidyCacheKeepsOnlyWhatTheManifestNames) {
  for (const char* name :
       {"version.txt", "docker-2.tar.gz", "docker-2.tar.gz.part.prefix",
        "velmora-bin-2-arm64.tar.gz.part", "docker-1.tar.gz", "docker-1.tar.gz.part",
        "docker-2.tar.gz.part.prefix.tmp", "version.txt.part"}) {
    velmora::testing::writeFile(dir_ / name, name, 0600);
  }
  ::mkdir((dir_ / "old").c_str(), 0700);
  velmora::testing::writeFile(dir_ / "old/inner", "x");
  TempDir victim;
  velmora::testing::writeFile(victim / "keep", "victim");
  ASSERT_EQ(::symlink(victim.path().c_str(), (dir_ / "link").c_str()), 0);
  EXPECT_TRUE(
      tidyDownloadCache(held(), {"version.txt"}, {"docker-2.tar.gz", "velmora-bin-2-arm64.tar.gz"})
          .ok());
  Result<std::vector<DirEntry>> left = readDirSorted(dir_.path());
  ASSERT_TRUE(left.ok());
  std::vector<std::string> names;
  for (const DirEntry& e : left.value()) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"docker-2.tar.gz", "docker-2.tar.gz.part.prefix",
                                             "velmora-bin-2-arm64.tar.gz.part", "version.txt"}));
  EXPECT_EQ(fileOf(victim / "keep"), "victim");
}

}  // namespace
}  // namespace velmora
