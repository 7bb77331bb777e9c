/*
 * Checks every mirror of a published release and prints one report line per mirror and file.
 * runReleaseCheck calls checkMirror for each mirror in turn, and all of them share one HttpClient
 * and one Report. checkMirror fetches the manifest, parses it for both architectures, checks its
 * signature when keys are present, and then checks the three archives it names. Any failure clears
 * Report::ok. Once every mirror is done, the manifests collected are compared, and the result
 * decides the exit status.
 */
#include "release_check.h"

#include <chrono>
#include <optional>

#include "config.h"
#include "console.h"
#include "manifest.h"
#include "signature.h"
#include "text.h"

namespace velmora {

namespace {

std::string sizeText(int64_t bytes) {
  // Sizes under 1 MiB are shown in bytes; for example, 3145728 bytes prints as "3.0 MiB".
  if (bytes < 1024 * 1024) return format("%d bytes", bytes);
  return format("%.1f MiB", double(bytes) / (1024 * 1024));
}

// What the events of one file's check said.
struct Outcome {
  // Holds the error of the last kFailed or kDigestFailed event, and bytes holds the count from the
  // last kReceived event.
  std::optional<Error> error;
  bool verified = false;
  int64_t bytes = 0;
};

class Report {
 public:
  void line(const Mirror& m, std::string_view file, std::string_view outcome) {
    printFormat("%s %s/%s: %s\n", m.label, m.base, file, outcome);
  }
  void failed(const Mirror& m, std::string_view file, const Error& cause) {
    line(m, file, format("FAILED: %v", cause));
    ok = false;
  }
  // Cleared by failed() and by a manifest mismatch, and never set back, so a single failure
  // anywhere makes the exit status 1.
  bool ok = true;
};

// Checks everything one mirror serves; returns the manifest's bytes when it could be read.
std::optional<std::string> checkMirror(HttpClient& client, const Mirror& m,
                                       const std::optional<ReleaseKeys>& keys, Report& report) {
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
    // When both architectures fail to parse, only the x86_64 error is reported.
    report.failed(m, manifestName, x86 ? arm.error() : x86.error());
    // The manifest text is still returned after a parse failure, so the comparison across mirrors
    // includes it.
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
  const struct {
    std::string name, digest;
    int64_t size;
  } archives[] = {
      {engineArchiveName(v), x86.value().DockerSHA256, x86.value().DockerSize},
      {toolsArchiveName(v, "x86_64"), x86.value().BinSHA256, x86.value().BinSize},
      {toolsArchiveName(v, "arm64"), arm.value().BinSHA256, arm.value().BinSize},
  };
  // The engine archive comes only from the x86_64 entry, and the tools archive comes from each
  // architecture.
  for (const auto& [name, digest, manifestSize] : archives) {
    // Fetched and hashed as an installation's attempt fetches it, without storing a byte; the
    // line comes from what the attempt told.
    start = Clock::now();
    Outcome o;
    const DownloadSink events = [&o](const DownloadEvent& e) {
      if (e.kind == DownloadEvent::kReceived) o.bytes = e.bytes;
      if (e.kind == DownloadEvent::kFailed || e.kind == DownloadEvent::kDigestFailed) {
        o.error = *e.error;
      }
      if (e.kind == DownloadEvent::kVerified) o.verified = true;
    };
    (void)checkAtMirror(client, m, name, digest, archiveBound(manifestSize), events);
    // The return value of checkAtMirror is ignored, and the outcome comes only from the events.
    // Without a kVerified event, the file counts as failed, and "not verified" stands in when no
    // error was recorded.
    if (!o.verified) {
      report.failed(m, name, o.error.value_or(Error{"not verified"}));
      continue;
    }
    report.line(m, name,
                format("ok, %s in %s, SHA-256 matches", sizeText(o.bytes),
                       durationText(Clock::now() - start, DurationStyle::kMeasured)));
  }
  return text.value();
}

}  // namespace

int runReleaseCheck(const ReleaseCheckConfig& config) {
  // When no keys come back, checkMirror skips the signature check. Unusable keys end the run with
  // status 1 before any mirror is contacted.
  Result<std::optional<ReleaseKeys>> keys = releaseKeysFrom(config.releaseKeyPem);
  if (!keys) {
    printFormat("release check: built-in release keys unusable: %v\n", keys.error());
    return 1;
  }
  HttpClient client = CreateHTTPClient(config.trustPool);
  Report report;
  std::vector<std::optional<std::string>> manifests;
  for (const Mirror& m : config.mirrors) {
    manifests.push_back(checkMirror(client, m, keys.value(), report));
  }
  // An empty mirror list counts as not identical. A mirror with no manifest makes the result false
  // at its position, and after that the && short-circuits before front() is dereferenced.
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
