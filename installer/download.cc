#include "download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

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

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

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

// What was written to a file, and how the file looked once it was closed: if the path still
// shows the same file unchanged, its digest is the one taken while writing.
struct WrittenFile {
  std::string sha256;
  struct stat st {};
};

bool sameUnchangedFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

std::string compareDigest(const std::string& expectedHex, const std::string& actual, bool& match) {
  match = toLower(expectedHex) == actual;
  return match ? std::string() : format("SHA256 不匹配 (期望: %s, 实际: %s)", expectedHex, actual);
}

// verifySHA256, using the digest taken while writing when the file is provably the one written.
Status verifyWritten(const std::string& path, const std::string& expectedHex,
                     const std::optional<WrittenFile>& written) {
  struct stat now {};
  if (written && !written->sha256.empty() && ::stat(path.c_str(), &now) == 0 &&
      sameUnchangedFile(now, written->st)) {
    bool match;
    std::string mismatch = compareDigest(expectedHex, written->sha256, match);
    if (match) return {};
    return Error{mismatch};
  }
  return verifySHA256(path, expectedHex);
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

Status fetchToFile(HttpClient& client, const std::string& url, const std::string& destPath,
                   int64_t maxBytes, std::optional<WrittenFile>* written) {
  // Archives are compressed already; asking for gzip would only cost the server CPU and the
  // client the length.
  Result<Response> r = client.Get(url, !endsWith(url, ".tar.gz"));
  if (!r) return errorf("HTTP 请求失败: %v", r.error());
  Response& resp = r.value();
  if (resp.statusCode != 200) return errorf("HTTP 状态码: %d", resp.statusCode);

  UniqueFd fd(::open(destPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return errorf("创建文件失败: %v", sysError("open", destPath));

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
    return readFailed(
        errorf("%s: body of %d bytes is over the limit of %d bytes", url, total, maxBytes));
  }

  BlockWriter out(fd.get(), destPath);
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
      return readFailed(errorf("%s: body is over the limit of %d bytes", url, maxBytes));
    }
    if (out.room() == 0) {
      if (Status s = out.flush(); !s) return writeFailed(s.error());
    }
  }
  if (Status s = out.flush(); !s) return writeFailed(s.error());
  WrittenFile w;
  if (::fstat(fd.get(), &w.st) != 0) return writeFailed(sysError("stat", destPath));
  if (::close(fd.release()) != 0) return writeFailed(sysError("close", destPath));
  w.sha256 = out.digest();
  if (written) *written = std::move(w);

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

Status downloadFile(HttpClient& client, const std::string& destPath, const std::string& fileName,
                    const std::string& expectedSHA256, int64_t maxBytes) {
  return downloadFile(client, defaultMirrors(), destPath, fileName, expectedSHA256, maxBytes);
}

Status downloadFile(HttpClient& client, const std::vector<Mirror>& mirrors,
                    const std::string& destPath, const std::string& fileName,
                    const std::string& expectedSHA256, int64_t maxBytes, const MirrorCheck& check) {
  Error lastErr{"no mirror"};
  for (const Mirror& m : mirrors) {
    printFormat("   尝试从%s下载...\n", m.label);
    std::optional<WrittenFile> written;
    Status s = fetchToFile(client, format("%s/%s", m.base, fileName), destPath, maxBytes, &written);
    if (!s) {
      printFormat("   ✗ 下载失败: %v\n", s.error());
      lastErr = s.error();
      continue;
    }
    if (!expectedSHA256.empty()) {
      Status v = verifyWritten(destPath, expectedSHA256, written);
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

Status downloadFromURL(HttpClient& client, const std::string& url, const std::string& destPath,
                       int64_t maxBytes) {
  return fetchToFile(client, url, destPath, maxBytes, nullptr);
}

Result<std::string> downloadSmallFile(HttpClient& client, const std::string& url, size_t maxBytes) {
  Result<Response> r = client.Get(url);
  if (!r) return errorf("HTTP 请求失败: %v", r.error());
  Response& resp = r.value();
  if (resp.statusCode != 200) return errorf("HTTP 状态码: %d", resp.statusCode);
  if (resp.contentLength > int64_t(maxBytes)) {
    return errorf("文件过大: %d 字节 (上限 %d 字节)", resp.contentLength, maxBytes);
  }
  std::string data(maxBytes + 1, '\0');
  size_t got = 0;
  while (got < data.size()) {
    Result<size_t> n = resp.read(data.data() + got, data.size() - got);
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
  Sha256 hash;
  if (!hash.ok()) return errorf("计算哈希失败: %v", Error{"sha256: cannot set up the digest"});
  auto buf = std::make_unique<char[]>(kHashBlock);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.get(), kHashBlock);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errorf("计算哈希失败: %v", sysError("read", path));
    }
    if (n == 0) break;
    if (!hash.update(buf.get(), size_t(n))) {
      return errorf("计算哈希失败: %v", Error{"sha256: digest update failed"});
    }
  }
  const std::string actual = hash.finish();
  if (actual.empty()) return errorf("计算哈希失败: %v", Error{"sha256: digest failed"});
  bool match;
  std::string mismatch = compareDigest(expectedHex, actual, match);
  if (match) return {};
  return Error{mismatch};
}

}  // namespace velmora
