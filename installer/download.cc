#include "download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <memory>

#include "console.h"
#include "fs.h"
#include "text.h"

namespace velmora {

namespace {

constexpr size_t kChunkSize = 32768;
constexpr int64_t kMiB = 1048576;
constexpr std::chrono::seconds kProgressInterval{1};

bool isRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// Reads what is left of a small redirect body so that its connection can be reused.
void discardBody(Response& resp) {
  if (resp.contentLength < 0 || resp.contentLength > 2048) return;
  char buf[2048];
  for (int i = 0; i < 4; ++i) {
    Result<size_t> r = resp.body->read(buf, sizeof buf);
    if (!r || r.value() == 0) return;
  }
}

}  // namespace

HttpClient::HttpClient(std::shared_ptr<RoundTripper> transport, Clock::duration timeout,
                       int maxRequests)
    : transport(std::move(transport)), timeout(timeout), maxRequests(maxRequests) {}

Result<std::unique_ptr<Response>> HttpClient::Get(const std::string& rawURL) {
  const Clock::time_point deadline = Clock::now() + timeout;
  auto parsed = boost::urls::parse_uri(rawURL);
  if (!parsed) return errorf("parse \"%s\": %s", rawURL, parsed.error().message());
  boost::urls::url current = *parsed;
  for (int requests = 1;; ++requests) {
    Request req;
    req.url = current;
    req.deadline = deadline;
    Result<std::unique_ptr<Response>> r = transport->RoundTrip(req);
    if (!r) return errorf("Get \"%s\": %s", std::string(current.buffer()), r.message());
    std::unique_ptr<Response> resp = std::move(r).value();
    if (!isRedirect(resp->statusCode)) return resp;
    const std::string location = headerGet(resp->header, "Location");
    if (location.empty()) return resp;  // nothing to follow: the caller sees the 3xx
    auto ref = boost::urls::parse_uri_reference(location);
    if (!ref) {
      return errorf("Get \"%s\": failed to parse Location header \"%s\": %s",
                    std::string(current.buffer()), location, ref.error().message());
    }
    boost::urls::url next;
    if (auto res = boost::urls::resolve(current, *ref, next); !res) {
      return errorf("Get \"%s\": failed to resolve Location header \"%s\": %s",
                    std::string(current.buffer()), location, res.error().message());
    }
    next.remove_fragment();
    discardBody(*resp);
    resp.reset();
    if (requests >= maxRequests) {
      return errorf("Get \"%s\": stopped after %d redirects", std::string(next.buffer()),
                    maxRequests);
    }
    // What arrives here is run as root: never step down from https.
    if (current.scheme() == "https" && next.scheme() != "https") {
      return errorf("Get \"%s\": refusing redirect from https to insecure URL",
                    std::string(next.buffer()));
    }
    current = std::move(next);
  }
}

HttpClient CreateHTTPClient() {
  return HttpClient(CreateLogTransport(CreateTimeoutTransport(kConnectAndReadTimeout)),
                    kRequestTimeout);
}

std::vector<Mirror> defaultMirrors() {
  return {
      {"CDN", std::string(kMirrorCdnOrigin) + std::string(kMirrorPath)},
      {"服务器", std::string(kMirrorServerOrigin) + std::string(kMirrorPath)},
  };
}

Status downloadFile(HttpClient& client, const std::string& destPath, const std::string& fileName,
                    const std::string& expectedSHA256) {
  return downloadFile(client, defaultMirrors(), destPath, fileName, expectedSHA256);
}

Status downloadFile(HttpClient& client, const std::vector<Mirror>& mirrors,
                    const std::string& destPath, const std::string& fileName,
                    const std::string& expectedSHA256, const MirrorCheck& check) {
  Error lastErr{"no mirror"};
  for (const Mirror& m : mirrors) {
    printFormat("   尝试从%s下载...\n", m.label);
    Status s = downloadFromURL(client, format("%s/%s", m.base, fileName), destPath);
    if (!s) {
      printFormat("   ✗ 下载失败: %v\n", s.error());
      lastErr = s.error();
      continue;
    }
    if (!expectedSHA256.empty()) {
      Status v = verifySHA256(destPath, expectedSHA256);
      if (!v) {
        printFormat("   ✗ SHA256 验证失败: %v\n", v.error());
        ::unlink(destPath.c_str());
        lastErr = v.error();
        continue;
      }
      printFormat("   ✓ SHA256 验证通过\n");
    }
    if (check) {
      if (Status c = check(m); !c) {
        ::unlink(destPath.c_str());
        lastErr = c.error();
        continue;
      }
    }
    return {};
  }
  return errorf("所有下载源均失败: %v", lastErr);
}

Status downloadFromURL(HttpClient& client, const std::string& url, const std::string& destPath) {
  Result<std::unique_ptr<Response>> r = client.Get(url);
  if (!r) return errorf("HTTP 请求失败: %v", r.error());
  std::unique_ptr<Response> resp = std::move(r).value();
  if (resp->statusCode != 200) return errorf("HTTP 状态码: %d", resp->statusCode);

  UniqueFd fd(::open(destPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return errorf("创建文件失败: %v", sysError("open", destPath));

  auto buf = std::make_unique<char[]>(kChunkSize);
  int64_t count = 0;
  if (resp->contentLength > 0) {
    const int64_t total = resp->contentLength;
    auto lastProgress = Clock::now();
    for (;;) {
      Result<size_t> n = resp->body->read(buf.get(), kChunkSize);
      if (!n) return errorf("读取数据失败: %v", n.error());
      if (n.value() == 0) break;
      if (Status s = writeAll(fd.get(), {buf.get(), n.value()}, destPath); !s) {
        return errorf("写入文件失败: %v", s.error());
      }
      count += int64_t(n.value());
      if (Clock::now() - lastProgress >= kProgressInterval) {
        printFormat("   进度: %.1f%% (%d/%d MB)\r", double(count) / double(total) * 100,
                    count / kMiB, total / kMiB);
        lastProgress = Clock::now();
      }
    }
    printFormat("   进度: 100.0%% (%d/%d MB)\n", count / kMiB, total / kMiB);
    return {};
  }

  for (;;) {
    Result<size_t> n = resp->body->read(buf.get(), kChunkSize);
    if (!n) return errorf("下载失败: %v", n.error());
    if (n.value() == 0) break;
    if (Status s = writeAll(fd.get(), {buf.get(), n.value()}, destPath); !s) {
      return errorf("下载失败: %v", s.error());
    }
    count += int64_t(n.value());
  }
  printFormat("   下载完成: %d MB\n", count / kMiB);
  return {};
}

Result<std::string> downloadSmallFile(HttpClient& client, const std::string& url, size_t maxBytes) {
  Result<std::unique_ptr<Response>> r = client.Get(url);
  if (!r) return errorf("HTTP 请求失败: %v", r.error());
  std::unique_ptr<Response> resp = std::move(r).value();
  if (resp->statusCode != 200) return errorf("HTTP 状态码: %d", resp->statusCode);
  if (resp->contentLength > int64_t(maxBytes)) {
    return errorf("文件过大: %d 字节 (上限 %d 字节)", resp->contentLength, maxBytes);
  }
  std::string data(maxBytes + 1, '\0');
  size_t got = 0;
  while (got < data.size()) {
    Result<size_t> n = resp->body->read(data.data() + got, data.size() - got);
    if (!n) return errorf("读取数据失败: %v", n.error());
    if (n.value() == 0) break;
    got += n.value();
  }
  if (got > maxBytes) return errorf("文件过大: 超过 %d 字节", maxBytes);
  data.resize(got);
  return data;
}

Status verifySHA256(const std::string& path, const std::string& expectedHex) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return errorf("打开文件失败: %v", sysError("open", path));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return errorf("计算哈希失败: %v", Error{"sha256: cannot initialise digest"});
  }
  auto buf = std::make_unique<char[]>(kChunkSize);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.get(), kChunkSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errorf("计算哈希失败: %v", sysError("read", path));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.get(), size_t(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string actual;
  for (unsigned i = 0; i < len; ++i) {
    actual.push_back(kHex[md[i] >> 4]);
    actual.push_back(kHex[md[i] & 15]);
  }
  if (toLower(expectedHex) != actual) {
    return errorf("SHA256 不匹配 (期望: %s, 实际: %s)", expectedHex, actual);
  }
  return {};
}

}  // namespace velmora
