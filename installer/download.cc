#include "download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "console.h"
#include "fs.h"
#include "text.h"
#include "transport.h"

namespace velmora {

namespace {

constexpr size_t kProgressChunk = 32768;  // progress is counted as if read in pieces of this
constexpr size_t kWriteBlock = 262144;    // bytes gathered before each write
constexpr size_t kHashBlock = 262144;     // bytes per read when hashing a file
constexpr int64_t kMiB = 1048576;
constexpr std::chrono::seconds kProgressInterval{1};

using DigestCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
  }
  bool update(const char* data, size_t n) {
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), data, n) == 1;
    return ok_;
  }
  // The lower-case hex digest, or "" when the digest could not be computed.
  std::string finish() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < len; ++i) {
      hex.push_back(kHex[md[i] >> 4]);
      hex.push_back(kHex[md[i] & 15]);
    }
    return hex;
  }
  bool ok() const { return ok_; }

 private:
  DigestCtx ctx_;
  bool ok_ = false;
};

std::string compareDigest(const std::string& expectedHex, const std::string& actual, bool& match) {
  match = toLower(expectedHex) == actual;
  // The expected digest is the manifest's text, shown as it came but for control bytes.
  return match ? std::string()
               : format("SHA256 不匹配 (期望: %s, 实际: %s)", escapeUntrusted(expectedHex), actual);
}

// The file being written: large blocks, hashed as they go out.
class BlockWriter {
 public:
  BlockWriter(int fd, const std::string& path)
      : fd_(fd), path_(path), buf_(std::make_unique<char[]>(kWriteBlock)) {}

  char* space() { return buf_.get() + fill_; }
  size_t room() const { return kWriteBlock - fill_; }
  void commit(size_t n) { fill_ += n; }
  Status flush() {
    if (fill_ == 0) return {};
    if (!hash_.update(buf_.get(), fill_)) hashFailed_ = true;
    Status s = writeAll(fd_, {buf_.get(), fill_}, path_);
    fill_ = 0;
    return s;
  }
  // The digest of everything flushed, or "" if it could not be taken.
  std::string digest() { return hashFailed_ ? std::string() : hash_.finish(); }

 private:
  int fd_;
  const std::string& path_;
  std::unique_ptr<char[]> buf_;
  size_t fill_ = 0;
  Sha256 hash_;
  bool hashFailed_ = false;
};

// One attempt at `url`, written to a new file `name` in `dir`, created once the server has
// answered 200 and left open in `*file`. On success `*digest` is the SHA-256 of the bytes
// written, or "" if it could not be taken.
Status fetchToFile(HttpClient& client, const std::string& url, const HeldDir& dir,
                   const std::string& name, int64_t maxBytes, UniqueFd* file, std::string* digest) {
  // Archives are compressed already; asking for gzip would only cost the server CPU and the
  // client the length.
  Result<Response> r = client.Get(url, !url.ends_with(".tar.gz"));
  if (!r) return errorf("HTTP 请求失败: %v", r.error());
  Response& resp = r.value();
  if (resp.statusCode != 200) return errorf(Errc::kHttpStatus, "HTTP 状态码: %d", resp.statusCode);

  const std::string destPath = dir.pathOf(name);
  Result<UniqueFd> created = createFileAt(dir.fd.get(), name, destPath, 0600);
  if (!created) return errorf("创建文件失败: %v", created.error());
  *file = std::move(created).value();
  const int fd = file->get();

  const int64_t total = resp.contentLength;
  const bool known = total > 0;
  // The two reading loops of the progress display differ only in their texts.
  auto readFailed = [known](const Error& cause) {
    return known ? errorf("读取数据失败: %v", cause) : errorf("下载失败: %v", cause);
  };
  auto writeFailed = [known](const Error& cause) {
    return known ? errorf("写入文件失败: %v", cause) : errorf("下载失败: %v", cause);
  };
  if (maxBytes >= 0 && total > maxBytes) {
    return readFailed(errorf(Errc::kTooLarge, "%s: body of %d bytes is over the limit of %d bytes",
                             url, total, maxBytes));
  }

  BlockWriter out(fd, destPath);
  int64_t count = 0;
  auto lastProgress = Clock::now();
  for (;;) {
    Result<size_t> n = resp.read(out.space(), out.room());
    if (!n) {
      // What arrived before the failure still goes to the file.
      (void)out.flush();
      return readFailed(n.error());
    }
    if (n.value() == 0) break;
    out.commit(n.value());
    for (size_t left = n.value(); left > 0;) {
      const size_t step = std::min(left, kProgressChunk);
      left -= step;
      count += int64_t(step);
      if (known && Clock::now() - lastProgress >= kProgressInterval) {
        printFormat("   进度: %.1f%% (%d/%d MB)\r", double(count) / double(total) * 100,
                    count / kMiB, total / kMiB);
        lastProgress = Clock::now();
      }
    }
    if (maxBytes >= 0 && count > maxBytes) {
      return readFailed(
          errorf(Errc::kTooLarge, "%s: body is over the limit of %d bytes", url, maxBytes));
    }
    if (out.room() == 0) {
      if (Status s = out.flush(); !s) return writeFailed(s.error());
    }
  }
  if (Status s = out.flush(); !s) return writeFailed(s.error());
  *digest = out.digest();

  if (known) {
    printFormat("   进度: 100.0%% (%d/%d MB)\n", count / kMiB, total / kMiB);
  } else {
    printFormat("   下载完成: %d MB\n", count / kMiB);
  }
  return {};
}

}  // namespace

HttpClient CreateHTTPClient() { return CreateHTTPClient(rootCertPool); }

HttpClient CreateHTTPClient(const CertPool& pool) {
  return HttpClient(CreateLogTransport(CreateTimeoutTransport(kConnectAndReadTimeout, pool)),
                    kRequestTimeout);
}

std::vector<Mirror> defaultMirrors() {
  return {
      {"CDN", std::string(kMirrorCdnOrigin) + std::string(kMirrorPath)},
      {"服务器", std::string(kMirrorServerOrigin) + std::string(kMirrorPath)},
  };
}

Result<UniqueFd> downloadFile(HttpClient& client, const std::vector<Mirror>& mirrors,
                              const HeldDir& dir, const std::string& fileName,
                              const std::string& expectedSHA256, int64_t maxBytes,
                              const MirrorCheck& check) {
  const std::string destPath = dir.pathOf(fileName);
  Error lastErr{"no mirror"};
  for (const Mirror& m : mirrors) {
    printFormat("   尝试从%s下载...\n", m.label);
    UniqueFd file;
    std::string digest;
    Status s = fetchToFile(client, format("%s/%s", m.base, fileName), dir, fileName, maxBytes,
                           &file, &digest);
    const int fd = file.get();
    if (!s) {
      printFormat("   ✗ 下载失败: %v\n", s.error());
      lastErr = s.error();
      continue;
    }
    if (!expectedSHA256.empty()) {
      Status v;
      bool match = false;
      if (digest.empty()) {
        v = verifySHA256(fd, destPath, expectedSHA256);  // the written bytes, hashed again
      } else if (std::string mismatch = compareDigest(expectedSHA256, digest, match); !match) {
        v = Error(mismatch, Errc::kDigestMismatch);
      }
      if (!v) {
        printFormat("   ✗ SHA256 验证失败: %v\n", v.error());
        ::unlinkat(dir.fd.get(), fileName.c_str(), 0);
        lastErr = v.error();
        continue;
      }
      printFormat("   ✓ SHA256 验证通过\n");
    }
    if (check) {
      if (Status c = check(m, fd); !c) {
        ::unlinkat(dir.fd.get(), fileName.c_str(), 0);
        lastErr = c.error();
        continue;
      }
    }
    return file;
  }
  return errorf("所有下载源均失败: %v", lastErr);
}

Status downloadFromURL(HttpClient& client, const std::string& url, const std::string& destPath,
                       int64_t maxBytes) {
  HeldDir dir;
  dir.path = joinPath(destPath, "..");
  dir.fd.reset(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.fd.valid()) return errorf("创建文件失败: %v", sysError("open", dir.path));
  UniqueFd file;
  std::string digest;
  return fetchToFile(client, url, dir, destPath.substr(destPath.rfind('/') + 1), maxBytes, &file,
                     &digest);
}

Result<std::string> downloadSmallFile(HttpClient& client, const std::string& url, size_t maxBytes) {
  Result<Response> r = client.Get(url);
  if (!r) return errorf("HTTP 请求失败: %v", r.error());
  Response& resp = r.value();
  if (resp.statusCode != 200) return errorf(Errc::kHttpStatus, "HTTP 状态码: %d", resp.statusCode);
  if (resp.contentLength > int64_t(maxBytes)) {
    return errorf(Errc::kTooLarge, "文件过大: %d 字节 (上限 %d 字节)", resp.contentLength,
                  maxBytes);
  }
  std::string data(maxBytes + 1, '\0');
  size_t got = 0;
  while (got < data.size()) {
    Result<size_t> n = resp.read(data.data() + got, data.size() - got);
    if (!n) return errorf("读取数据失败: %v", n.error());
    if (n.value() == 0) break;
    got += n.value();
  }
  if (got > maxBytes) return errorf(Errc::kTooLarge, "文件过大: 超过 %d 字节", maxBytes);
  data.resize(got);
  return data;
}

Status verifySHA256(const std::string& path, const std::string& expectedHex) {
  Result<UniqueFd> fd = openRegularFile(path);
  if (!fd) return errorf("打开文件失败: %v", fd.error());
  return verifySHA256(fd.value().get(), path, expectedHex);
}

Status verifySHA256(int fd, const std::string& path, const std::string& expectedHex) {
  Sha256 hash;
  if (!hash.ok()) return errorf("计算哈希失败: %v", Error{"sha256: cannot set up the digest"});
  auto buf = std::make_unique<char[]>(kHashBlock);
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(fd, buf.get(), kHashBlock, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errorf("计算哈希失败: %v", sysError("read", path));
    }
    if (n == 0) break;
    offset += n;
    if (!hash.update(buf.get(), size_t(n))) {
      return errorf("计算哈希失败: %v", Error{"sha256: digest update failed"});
    }
  }
  const std::string actual = hash.finish();
  if (actual.empty()) return errorf("计算哈希失败: %v", Error{"sha256: digest failed"});
  bool match;
  std::string mismatch = compareDigest(expectedHex, actual, match);
  if (match) return {};
  return Error(mismatch, Errc::kDigestMismatch);
}

}  // namespace velmora
