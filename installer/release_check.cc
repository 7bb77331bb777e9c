#include "release_check.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>

#include "config.h"
#include "console.h"
#include "fs.h"
#include "manifest.h"
#include "signature.h"
#include "text.h"
#include "timeout_conn.h"

namespace velmora {

namespace {

constexpr size_t kCopyBlock = 256 * 1024;

std::string sizeText(int64_t bytes) {
  if (bytes < 1024 * 1024) return format("%d bytes", bytes);
  return format("%.1f MiB", double(bytes) / (1024 * 1024));
}

// A scratch directory of our own, removed with everything in it when it goes away.
class ScratchDir {
 public:
  static Result<std::unique_ptr<ScratchDir>> make(const std::string& base) {
    std::string tmpl = joinPath(base, "velmora-check.XXXXXX");
    if (::mkdtemp(tmpl.data()) == nullptr) return sysError("mkdtemp", tmpl);
    auto dir = std::unique_ptr<ScratchDir>(new ScratchDir);
    dir->held_.path = tmpl;
    dir->held_.fd.reset(::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir->held_.fd.valid()) return sysError("open", tmpl);
    return dir;
  }
  ~ScratchDir() { (void)removeAll(held_.path); }
  const HeldDir& held() const { return held_; }

 private:
  ScratchDir() = default;
  HeldDir held_;
};

// One archive fetched into `dir` and checked against `digest`, silently; its size on success.
Result<int64_t> fetchAndVerify(HttpClient& client, const std::string& url, const HeldDir& dir,
                               const std::string& name, const std::string& digest) {
  Result<Response> r = client.Get(url);
  if (!r) return errorf("HTTP 请求失败: %v", r.error());
  Response& resp = r.value();
  if (resp.statusCode != 200) return errorf(Errc::kHttpStatus, "HTTP 状态码: %d", resp.statusCode);
  const std::string path = dir.pathOf(name);
  Result<UniqueFd> file = createFileAt(dir.fd.get(), name, path, 0600);
  if (!file) return errorf("创建文件失败: %v", file.error());
  auto buf = std::make_unique<char[]>(kCopyBlock);
  int64_t count = 0;
  for (;;) {
    Result<size_t> n = resp.read(buf.get(), kCopyBlock);
    if (!n) return errorf("读取数据失败: %v", n.error());
    if (n.value() == 0) break;
    if (Status s = writeAll(file.value().get(), {buf.get(), n.value()}, path); !s) {
      return errorf("写入文件失败: %v", s.error());
    }
    count += int64_t(n.value());
  }
  Status v = verifySHA256(file.value().get(), path, digest);
  (void)::unlinkat(dir.fd.get(), name.c_str(), 0);
  if (!v) return v.error();
  return count;
}

class Report {
 public:
  void line(const Mirror& m, std::string_view file, std::string_view outcome) {
    printFormat("%s %s/%s: %s\n", m.label, m.base, file, outcome);
  }
  void failed(const Mirror& m, std::string_view file, const Error& cause) {
    line(m, file, format("FAILED: %v", cause));
    ok = false;
  }
  bool ok = true;
};

// Checks everything one mirror serves; returns the manifest's bytes when it could be read.
std::optional<std::string> checkMirror(HttpClient& client, const Mirror& m,
                                       const std::optional<ReleaseKeys>& keys, const HeldDir& dir,
                                       Report& report) {
  const std::string manifestName = "version.txt";
  Clock::time_point start = Clock::now();
  Result<std::string> text =
      downloadSmallFile(client, format("%s/%s", m.base, manifestName), size_t(kMaxManifestBytes));
  if (!text) {
    report.failed(m, manifestName, errorf("无法下载 version.txt: %v", text.error()));
    return std::nullopt;
  }
  Result<VersionInfo> x86 = parseVersionInfo(text.value(), "x86_64");
  Result<VersionInfo> arm = parseVersionInfo(text.value(), "arm64");
  if (!x86 || !arm) {
    report.failed(m, manifestName, x86 ? arm.error() : x86.error());
    return text.value();
  }
  report.line(m, manifestName,
              format("ok, VERSION %s, %s in %s", x86.value().Version,
                     sizeText(int64_t(text.value().size())),
                     durationText(Clock::now() - start, DurationStyle::kMeasured)));
  if (keys) {
    Result<std::string> sig =
        downloadSmallFile(client, format("%s/%s", m.base, kSignatureFileName), kSignatureSize);
    if (!sig) {
      report.failed(m, kSignatureFileName,
                    errorf("无法下载 %s: %v", kSignatureFileName, sig.error()));
    } else if (Status s = verifyManifestSignature(text.value(), sig.value(), *keys); !s) {
      report.failed(m, kSignatureFileName, s.error());
    } else {
      report.line(m, kSignatureFileName, "ok, signed by a built-in release key");
    }
  }
  const std::string& v = x86.value().Version;
  const std::pair<std::string, std::string> archives[] = {
      {engineArchiveName(v), x86.value().DockerSHA256},
      {toolsArchiveName(v, "x86_64"), x86.value().BinSHA256},
      {toolsArchiveName(v, "arm64"), arm.value().BinSHA256},
  };
  for (const auto& [name, digest] : archives) {
    start = Clock::now();
    Result<int64_t> size = fetchAndVerify(client, format("%s/%s", m.base, name), dir, name, digest);
    if (!size) {
      report.failed(m, name, size.error());
      continue;
    }
    report.line(m, name,
                format("ok, %s in %s, SHA-256 matches", sizeText(size.value()),
                       durationText(Clock::now() - start, DurationStyle::kMeasured)));
  }
  return text.value();
}

}  // namespace

int runReleaseCheck(const ReleaseCheckConfig& config) {
  Result<std::optional<ReleaseKeys>> keys = releaseKeysFrom(config.releaseKeyPem);
  if (!keys) {
    printFormat("release check: built-in release keys unusable: %v\n", keys.error());
    return 1;
  }
  std::string base = config.tmpDir;
  if (base.empty()) {
    const char* env = std::getenv("TMPDIR");
    base = env != nullptr && *env != '\0' ? env : "/tmp";
  }
  Result<std::unique_ptr<ScratchDir>> scratch = ScratchDir::make(base);
  if (!scratch) {
    printFormat("release check: no scratch directory: %v\n", scratch.error());
    return 1;
  }

  HttpClient client = CreateHTTPClient(config.trustPool);
  Report report;
  std::vector<std::optional<std::string>> manifests;
  for (const Mirror& m : config.mirrors) {
    manifests.push_back(checkMirror(client, m, keys.value(), scratch.value()->held(), report));
  }
  bool identical = !manifests.empty();
  for (const std::optional<std::string>& text : manifests) {
    identical = identical && text && *text == *manifests.front();
  }
  if (identical) {
    printFormat("manifests: identical at all %d mirrors\n", manifests.size());
  } else {
    printLine("manifests: NOT identical at every mirror (or not served by one)");
    report.ok = false;
  }
  printLine(report.ok ? "release check: passed" : "release check: FAILED");
  return report.ok ? 0 : 1;
}

}  // namespace velmora
