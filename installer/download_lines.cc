/*
 * Turns download events into indented console lines and prints them, either at once or held back.
 * downloadLine is the one mapping from event to text; both sinks drop its empty result. A
 * HeldLines sink queues lines through take() until release() replays them, and from then on prints
 * directly; one mutex orders both paths.
 */
#include "download_lines.h"

#include "console.h"
#include "progress.h"
#include "text.h"

namespace velmora {

std::string downloadLine(const DownloadEvent& e) {
  switch (e.kind) {
    case DownloadEvent::kReused:
      return "   ✓ 已下载的文件 SHA256 验证通过\n";
    case DownloadEvent::kAttempt:
      return format("   尝试从%s下载...\n", e.mirror->label);
    case DownloadEvent::kContinued:
      return format("   继续下载: 已有 %d MB\n", e.bytes / kMiB);
    case DownloadEvent::kProgress:
      // Ends in a carriage return, so the next progress line overwrites this one; 52428800 of
      // 104857600 bytes shows "50.0% (50/100 MB)".
      return format("   进度: %.1f%% (%d/%d MB)\r", double(e.bytes) / double(e.total) * 100,
                    e.bytes / kMiB, e.total / kMiB);
    case DownloadEvent::kReceived:
      if (e.total > 0) {
        return format("   进度: 100.0%% (%d/%d MB)\n", e.total / kMiB, e.total / kMiB);
      }
      return format("   下载完成: %d MB\n", e.bytes / kMiB);
    case DownloadEvent::kFailed:
      return format<Error>("   ✗ 下载失败: %v\n", *e.error);
    case DownloadEvent::kDigestFailed:
      return format<Error>("   ✗ SHA256 验证失败: %v\n", *e.error);
    case DownloadEvent::kVerified:
      return "   ✓ SHA256 验证通过\n";
    case DownloadEvent::kRejected:
      return format<Error>("   ✗ 签名验证失败: %v\n", *e.error);
    case DownloadEvent::kPrefix:
      break;
  }
  return {};
}

DownloadSink downloadLines() {
  return [](const DownloadEvent& e) {
    if (const std::string line = downloadLine(e); !line.empty()) consoleWrite(line);
  };
}

DownloadSink HeldLines::sink() {
  return [this](const DownloadEvent& e) {
    if (const std::string line = downloadLine(e); !line.empty()) {
      take(line, e.kind == DownloadEvent::kProgress);
    }
  };
}

void HeldLines::take(const std::string& line, bool progress) {
  std::lock_guard<std::mutex> lock(mu_);
  if (released_) {
    consoleWrite(line);
    return;
  }
  // A progress line right after another replaces it, so a run of them keeps only the newest; any
  // other line ends the run.
  if (progress && lastIsProgress_) {
    held_.back() = line;
  } else {
    held_.push_back(line);
  }
  lastIsProgress_ = progress;
}

void HeldLines::release() {
  std::lock_guard<std::mutex> lock(mu_);
  for (const std::string& line : held_) consoleWrite(line);
  held_.clear();
  released_ = true;
}

}  // namespace velmora
