// The release check against two mirrors served over TLS on 127.0.0.1: a complete release, and
// each way a published release goes wrong that users would otherwise meet first.
#include "release_check.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "test_util.h"
#include "tls_test_server.h"

namespace velmora {
namespace {

using velmora::testing::Exchange;
using velmora::testing::httpResponse;
using velmora::testing::ServedRequest;
using velmora::testing::sha256Hex;
using velmora::testing::StdoutCapture;
using velmora::testing::TestCert;
using velmora::testing::TestReleaseKey;
using velmora::testing::TlsTestServer;

// The files of one published release, as a mirror serves them.
using Files = std::map<std::string, std::string>;

// Builds one version's release so that it checks out: the manifest's digests are computed from the
// archive contents themselves, and the signature covers the exact manifest bytes, so a mirror
// serving these files unchanged passes every check.
Files release(const std::string& version, const TestReleaseKey& key) {
  Files f;
  // Only this archive's size goes into the manifest (DOCKER_SIZE below), so the size-limit cases
  // measure against its length, 10 + 5000 = 5010 bytes for version 1.2.
  f["docker-" + version + ".tar.gz"] = "engine " + version + std::string(5000, 'e');
  f["velmora-bin-" + version + "-x86_64.tar.gz"] = "x86 tools " + version;
  f["velmora-bin-" + version + "-arm64.tar.gz"] = "arm tools " + version;
  f["version.txt"] =
      "VERSION=" + version + "\nDOCKER_SHA256=" + sha256Hex(f["docker-" + version + ".tar.gz"]) +
      "\nBIN_X86_64_SHA256=" + sha256Hex(f["velmora-bin-" + version + "-x86_64.tar.gz"]) +
      "\nBIN_ARM64_SHA256=" + sha256Hex(f["velmora-bin-" + version + "-arm64.tar.gz"]) +
      "\nDOCKER_SIZE=" + std::to_string(f["docker-" + version + ".tar.gz"].size()) + "\n";
  f["version.txt.sig"] = key.sign(f["version.txt"]);
  return f;
}

// One test CA and one localhost leaf serve the whole suite; both mirrors present the leaf, and
// check() trusts only the CA through trustPool.
class ReleaseCheckTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    ca_ = new TestCert(TestCert::ca("Velmora Check Test Root"));
    leaf_ = new TestCert(TestCert::issue(*ca_, "localhost", false, {"DNS:localhost"}));
  }
  static void TearDownTestSuite() {
    delete leaf_;
    delete ca_;
  }

  // What a mirror does wrong with one file.
  enum class Fault {
    kCut,         // its body is cut off halfway, its full length announced
    kEndless,     // a chunked body that never ends
    kLongLength,  // a length far beyond the manifest's size is announced
  };

  // A mirror serving `files` under /binary/velmora/, and `fault` for the file `faulty`.
  testing::Handler mirror(const Files& files, std::string faulty = "", Fault fault = Fault::kCut) {
    // Captures files, faulty and fault by value, since the handler is called after mirror() has
    // returned. An empty faulty matches no file name, so then no fault applies.
    return [files, faulty, fault](const ServedRequest& r, Exchange& ex) {
      const std::string prefix = "/binary/velmora/";
      auto it =
          r.target.rfind(prefix, 0) == 0 ? files.find(r.target.substr(prefix.size())) : files.end();
      if (it == files.end()) {
        ex.write(httpResponse(404, "not found\n"));
      } else if (it->first == faulty && fault == Fault::kCut) {
        const std::string full = httpResponse(200, it->second);
        // Sends the headers with the full Content-Length and drops the last half of the body: for
        // the 5010-byte engine archive, 2505 of 5010 bytes arrive, the numbers the truncation case
        // expects.
        ex.write(full.substr(0, full.size() - it->second.size() / 2));
        ex.closeAfter();
      } else if (it->first == faulty && fault == Fault::kEndless) {
        // 0x4000 is 16384, so the chunk header matches its data.
        const std::string chunk = "4000\r\n" + std::string(16384, 'e') + "\r\n";
        bool more = ex.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        // Stops once a write fails, as when the client has given up; 4096 chunks of 16 KiB cap the
        // stream.
        for (int i = 0; more && i < 4096; ++i) more = ex.write(chunk);  // 64 MiB at most
        ex.closeAfter();
      } else if (it->first == faulty && fault == Fault::kLongLength) {
        // Announces 10^10 bytes but sends only the real body; the expected failure names the
        // announced length against the manifest's size.
        ex.write("HTTP/1.1 200 OK\r\nContent-Length: 10000000000\r\n\r\n" + it->second);
        ex.closeAfter();
      } else {
        ex.write(httpResponse(200, it->second));
      }
    };
  }

  // Runs runReleaseCheck against two fresh servers and returns its exit status, with stdout
  // captured in printed_. The mirror bases are stored in cdn_ and server_ because the expected
  // lines embed the servers' origins.
  int check(const testing::Handler& cdn, const testing::Handler& server, bool keyed) {
    TlsTestServer a(*leaf_, cdn), b(*leaf_, server);
    ReleaseCheckConfig config;
    config.mirrors = {{"CDN", a.origin() + "/binary/velmora"},
                      {"服务器", b.origin() + "/binary/velmora"}};
    cdn_ = config.mirrors[0].base;
    server_ = config.mirrors[1].base;
    config.trustPool = certPoolFromPEM(ca_->pem());
    const std::string pem = key_.publicPem();
    // Unkeyed passes an empty key, and then no version.txt.sig line is printed. The view points
    // into pem, which lives until runReleaseCheck has returned.
    config.releaseKeyPem = keyed ? std::string_view(pem) : std::string_view();
    StdoutCapture out;
    const int rc = runReleaseCheck(config);
    printed_ = out.stop();
    return rc;
  }

  bool printed(const std::string& line) const {
    // The leading newline lets the first line match, and the newlines on both sides make this a
    // whole-line match rather than a substring search.
    return ("\n" + printed_).find("\n" + line + "\n") != std::string::npos;
  }

  static TestCert* ca_;
  static TestCert* leaf_;
  TestReleaseKey key_;
  std::string cdn_, server_, printed_;
};
TestCert* ReleaseCheckTest::ca_ = nullptr;
TestCert* ReleaseCheckTest::leaf_ = nullptr;

TEST_F(ReleaseCheckTest, CompleteReleaseAtBothMirrors) {
  const Files good = release("1.2", key_);
  for (bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "keyed" : "unkeyed");
    EXPECT_EQ(check(mirror(good), mirror(good), keyed), 0) << printed_;
    for (const std::string& base : {cdn_, server_}) {
      const std::string label = base == cdn_ ? "CDN " : "服务器 ";
      EXPECT_NE(printed_.find(label + base + "/version.txt: ok, VERSION 1.2, "), std::string::npos)
          << printed_;
      // The signature line appears exactly when a release key is given.
      EXPECT_EQ(printed_.find(label + base + "/version.txt.sig: ok") != std::string::npos, keyed);
      for (const char* name :
           {"docker-1.2.tar.gz", "velmora-bin-1.2-x86_64.tar.gz", "velmora-bin-1.2-arm64.tar.gz"}) {
        EXPECT_NE(printed_.find(label + base + "/" + name + ": ok, "), std::string::npos) << name;
      }
    }
    EXPECT_TRUE(printed("manifests: identical at all 2 mirrors")) << printed_;
    EXPECT_TRUE(printed("release check: passed"));
  }
}

// Each fault fails the check with exit status 1 and names the file and its cause in the words an
// installation would use.
TEST_F(ReleaseCheckTest, BrokenReleases) {
  const Files good = release("1.2", key_);
  // The stale release is self-consistent and signed by the same key, so its own files pass; the
  // failure expected is the comparison of manifests across mirrors.
  const Files stale = release("1.1", key_);
  Files missingTools = good;
  missingTools.erase("velmora-bin-1.2-arm64.tar.gz");
  Files badSignature = good;
  // Bytes that are no valid signature of the manifest stand in the signature's place.
  badSignature["version.txt.sig"] = std::string(64, 'x');
  struct Case {
    const char* name;
    Files cdn, server;
    std::string faulty;  // at the CDN
    Fault fault;
    bool keyed;
    std::function<std::string(const ReleaseCheckTest&)> line;  // a line the report must hold
  };
  const Case cases[] = {
      {"StaleManifestAtTheServer", good, stale, "", Fault::kCut, false,
       [](const ReleaseCheckTest&) {
         return std::string("manifests: NOT identical at every mirror (or not served by one)");
       }},
      {"TruncatedArchiveAtTheCdn", good, good, "docker-1.2.tar.gz", Fault::kCut, false,
       [&good](const ReleaseCheckTest& t) {
         // Matches the cut in mirror(): 5010 - 2505 = 2505 body bytes arrive of 5010.
         const size_t size = good.at("docker-1.2.tar.gz").size();
         return "CDN " + t.cdn_ +
                "/docker-1.2.tar.gz: FAILED: 读取数据失败: connection closed by " +
                "localhost after " + std::to_string(size - size / 2) + " of " +
                std::to_string(size) + " body bytes";
       }},
      {"BadSignatureAtTheServer", good, badSignature, "", Fault::kCut, true,
       [](const ReleaseCheckTest& t) {
         return "服务器 " + t.server_ + "/version.txt.sig: FAILED: 签名与发布公钥不匹配";
       }},
      {"MissingToolsArchiveAtTheServer", good, missingTools, "", Fault::kCut, false,
       [](const ReleaseCheckTest& t) {
         return "服务器 " + t.server_ + "/velmora-bin-1.2-arm64.tar.gz: FAILED: HTTP 状态码: 404";
       }},
      // Past the manifest's size nothing more is read (and nothing was ever stored). A body of
      // no announced length fails as an installation's does ("下载失败").
      {"EndlessArchiveAtTheCdn", good, good, "docker-1.2.tar.gz", Fault::kEndless, false,
       [&good](const ReleaseCheckTest& t) {
         return "CDN " + t.cdn_ + "/docker-1.2.tar.gz: FAILED: 下载失败: " + t.cdn_ +
                "/docker-1.2.tar.gz: body is over the limit of " +
                std::to_string(good.at("docker-1.2.tar.gz").size()) + " bytes";
       }},
      {"LengthBeyondTheSizeAtTheCdn", good, good, "docker-1.2.tar.gz", Fault::kLongLength, false,
       [&good](const ReleaseCheckTest& t) {
         return "CDN " + t.cdn_ + "/docker-1.2.tar.gz: FAILED: 读取数据失败: " + t.cdn_ +
                "/docker-1.2.tar.gz: body of 10000000000 bytes is over the limit of " +
                std::to_string(good.at("docker-1.2.tar.gz").size()) + " bytes";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fault is only ever applied at the CDN; the server's handler serves c.server untouched.
    EXPECT_EQ(check(mirror(c.cdn, c.faulty, c.fault), mirror(c.server), c.keyed), 1) << printed_;
    EXPECT_TRUE(printed(c.line(*this))) << printed_;
    EXPECT_TRUE(printed("release check: FAILED")) << printed_;
  }
}

}  // namespace
}  // namespace velmora
