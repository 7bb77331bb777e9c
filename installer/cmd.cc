#include "cmd.h"

#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "console.h"
#include "fs.h"
#include "process.h"
#include "signals.h"
#include "text.h"

namespace velmora {

namespace {

constexpr uint64_t kExt4Magic = 0xEF53;

// One answer line, read the way a fresh 4096-byte buffered reader does it: each read fills at most
// the buffer's free space, and whatever arrived after the "\n" goes away with the buffer.
std::string readAnswerLine(int fd) {
  constexpr size_t kBufSize = 4096;
  char buf[kBufSize];
  size_t used = 0;
  std::string line;
  for (;;) {
    ssize_t n = ::read(fd, buf + used, kBufSize - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of input or a read error: what we have is the answer
    const char* fresh = buf + used;
    if (const void* nl = std::memchr(fresh, '\n', size_t(n))) {
      line.append(buf, size_t(static_cast<const char*>(nl) - buf) + 1);
      return line;
    }
    used += size_t(n);
    if (used == kBufSize) {
      line.append(buf, used);
      used = 0;
    }
  }
  line.append(buf, used);
  return line;
}

// The mount point of an ext4 line of `mount` output ("DEVICE on MOUNT_POINT type ext4 (OPTIONS)",
// as toybox and util-linux print it): the text between the first " on " and the last " type ",
// which may hold blanks of its own. Options hold no blanks.
std::optional<std::string_view> ext4MountPoint(std::string_view line) {
  const size_t on = line.find(" on ");
  const size_t type = line.rfind(" type ");
  if (on == std::string_view::npos || type == std::string_view::npos || type < on + 4) {
    return std::nullopt;
  }
  if (!line.substr(type).starts_with(" type ext4 ")) return std::nullopt;
  std::string_view mountPoint = line.substr(on + 4, type - on - 4);
  if (mountPoint.empty()) return std::nullopt;
  return mountPoint;
}

// Relayed lines longer than this are passed on in pieces of this size.
constexpr size_t kMaxRelayLine = 65536;

std::string_view dropCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Prints the complete lines in `pending` and removes them; at the end of the stream the rest is
// the last line. An over-long line goes out in pieces as soon as more of it is known to follow.
void relayLines(std::string& pending, bool atEnd) {
  const std::string_view all(pending);
  size_t start = 0;
  while (start < all.size()) {
    size_t nl = all.find('\n', start);
    std::string_view line = all.substr(start, nl == std::string_view::npos ? nl : nl - start);
    // A trailing "\r" without its "\n" yet may still turn out to be a line end.
    line = dropCR(line);
    if (line.size() > kMaxRelayLine) {
      printRelayedLine(line.substr(0, kMaxRelayLine));
      start += kMaxRelayLine;
      continue;
    }
    if (nl == std::string_view::npos) {
      if (!atEnd) break;
      printRelayedLine(line);
      start = all.size();
      break;
    }
    printRelayedLine(line);
    start = nl + 1;
  }
  pending.erase(0, start);
}

}  // namespace

// --- Storage root ------------------------------------------------------------------------------

std::optional<std::string> chooseDiskMount(std::string_view mountOutput, const DiskSizeFn& sizeOf,
                                           std::string_view prefix) {
  std::optional<std::string> chosen;
  uint64_t largest = 0;
  for (std::string_view line : split(mountOutput, '\n')) {
    std::optional<std::string_view> mountPoint = ext4MountPoint(line);
    if (!mountPoint || !mountPoint->starts_with(prefix)) continue;
    std::string path(*mountPoint);
    Result<uint64_t> size = sizeOf(path);
    if (!size) continue;
    if (size.value() > largest) {
      largest = size.value();
      chosen = std::move(path);
    }
  }
  return chosen;
}

Result<std::string> detectDiskMount(const std::string& fallbackDir, int inputFd,
                                    std::string_view externalMounts) {
  ProcessResult mount = runProcess({"mount"}, Capture::kStdout);
  if (!mount.status) return errorf("无法获取挂载信息: %v", mount.status.error());
  if (std::optional<std::string> disk =
          chooseDiskMount(mount.output, getDiskSize, externalMounts)) {
    return *disk;
  }

  printLine("⚠ 未检测到外置 ext4 硬盘");
  if (!promptYesNo(format("是否使用内置存储 %s 继续安装? (y/N): ", fallbackDir), inputFd)) {
    return Error{"未检测到硬盘挂载点"};
  }
  if (!promptYesNo(
          format("请确认使用 %s 作为存储目录，可能有空间限制，继续吗? (y/N): ", fallbackDir),
          inputFd)) {
    return Error{"已取消使用内置存储，请接入外置硬盘后重试"};
  }
  Result<std::string> root = ensureDiskRoot(fallbackDir);
  if (!root) return errorf("无法准备内置存储路径: %s", fallbackDir);
  printFormat("⚠ 使用内置存储: %s\n", root.value());
  return root;
}

Result<uint64_t> getDiskSize(const std::string& path) {
  struct statfs st;
  if (::statfs(path.c_str(), &st) != 0) return sysError("statfs", path);
  return (uint64_t(st.f_blocks) * uint64_t(st.f_bsize)) >> 10;
}

Result<std::string> ensureDiskRoot(const std::string& path) {
  std::string root(trimSpace(path));
  if (root.empty()) return Error{"磁盘路径为空"};
  if (Status s = mkdirAll(root, 0755); !s) return errorf("创建目录失败: %v", s.error());
  struct statfs st;
  if (::statfs(root.c_str(), &st) != 0) {
    return errorf("无法获取文件系统信息: %v", sysError("statfs", root));
  }
  uint64_t type = uint64_t(st.f_type);
  if (type != kExt4Magic) {
    printFormat("⚠ 警告: %s 的文件系统类型为 0x%x（非 ext4），Docker 可能无法正常运行\n", root,
                type);
  }
  return root;
}

bool promptYesNo(std::string_view question, int inputFd) {
  consoleWrite(question);
  std::string answer = toLower(trimSpace(readAnswerLine(inputFd)));
  return answer == "y" || answer == "yes";
}

// --- Architecture --------------------------------------------------------------------------

Result<std::string> architectureTag(std::string_view machine) {
  if (machine == "amd64" || machine == "x86_64") return std::string("x86_64");
  if (machine == "arm64" || machine == "aarch64") return std::string("arm64");
  return errorf("不支持的架构: %s", machine);
}

Result<std::string> detectArchitecture() {
  ProcessResult uname = runProcess({"uname", "-m"}, Capture::kStdout);
  if (!uname.status) return errorf("无法检测系统架构: %v", uname.status.error());
  return architectureTag(trimSpace(uname.output));
}

// --- Supervisor ----------------------------------------------------------------------------

void stopSupervisord(const SupervisorSettings& settings) {
  if (pathState(settings.supervisordPath) == PathState::kAbsent) {
    printLine("✓ 未检测到已安装的 supervisord，跳过停止服务");
    return;
  }
  printLine("⏳ 检测到已安装的 supervisord，正在停止服务...");
  ProcessResult stop = runProcess({settings.supervisordPath, "ctl", "stop", "all"},
                                  Capture::kCombined, settings.stopLimit);
  std::string_view output = trimSpace(stop.output);
  if (!stop.status) {
    printFormat("⚠ supervisorctl stop all 执行警告: %v\n", stop.status.error());
    printFormat("  输出: %s\n", output);
  } else {
    printLine("✓ supervisord 服务已停止");
    printFormat("  %s\n", output);
  }
  std::this_thread::sleep_for(settings.stopPause);

  printLine("⏳ 检查并终止 supervisord 进程...");
  if (Status s = killSupervisordProcesses(settings.killPause); !s) {
    printFormat("终止 supervisord 进程失败: %v，但继续运行\n", s.error());
    return;
  }
  printLine("✓ 所有 supervisord 进程已终止");
}

Status killSupervisordProcesses(std::chrono::milliseconds pause) {
  // -x: the whole process name, not any name that holds it (xsupervisord stays).
  ProcessResult pkill = runProcess({"pkill", "-9", "-x", "supervisord"}, Capture::kDiscard);
  if (pkill.status.ok()) {
    std::this_thread::sleep_for(pause);
    printLine("  已终止所有 supervisord 进程");
    return {};
  }
  if (pkill.started && pkill.exited && pkill.exitCode == 1) {  // nothing matched
    printLine("  未检测到 supervisord 进程");
    return {};
  }
  return errorf("执行 pkill 失败: %v", pkill.status.error());
}

// --- Deployment script ---------------------------------------------------------------------

void streamOutput(int fd, int wakeFd) {
  std::string pending;
  drainPipe(fd, wakeFd, [&pending](std::string_view piece) {
    pending.append(piece);
    relayLines(pending, false);
  });
  relayLines(pending, true);
}

Status executeScript(const std::string& scriptPath, const std::string& storageRoot,
                     std::optional<Clock::duration> limit) {
  Result<Pipe> out = makePipe();
  if (!out) return errorf("创建 stdout 管道失败: %v", out.error());
  Result<Pipe> err = makePipe();
  if (!err) return errorf("创建 stderr 管道失败: %v", err.error());

  // The relays start first, so that a failure to start one leaves no script running unwatched;
  // on every way out of here they are stopped and joined.
  PipeReader outRelay, errRelay;
  if (Status s = outRelay.start(std::move(out.value().read), streamOutput); !s) {
    return errorf("启动脚本失败: %v", s.error());
  }
  if (Status s = errRelay.start(std::move(err.value().read), streamOutput); !s) {
    return errorf("启动脚本失败: %v", s.error());
  }
  // A session of its own: a hang-up of the installer's console never reaches the script or the
  // daemons it leaves running; a stop request is passed on to it instead (signals.h).
  Result<pid_t> pid = spawnProcess({"sh", scriptPath, storageRoot}, out.value().write.get(),
                                   err.value().write.get(), Detach::kSession);
  out.value().write.reset();
  err.value().write.reset();
  if (!pid) return errorf("启动脚本失败: %v", pid.error());
  forwardStopSignalsTo(pid.value());
  std::optional<Clock::time_point> deadline;
  if (limit) deadline = Clock::now() + *limit;
  WaitResult done = waitProcess(pid.value(), deadline);
  if (done.timedOut) {
    // The whole session's group: what the script started in it goes too.
    ::kill(-pid.value(), SIGKILL);
    ::kill(pid.value(), SIGKILL);
    done = waitProcess(pid.value());
    done.status = errorf("killed after %s without exiting", durationText(*limit));
  }
  forwardStopSignalsTo(0);
  // Relays what the pipes hold now, then closes their read ends: later writes of background
  // processes fail.
  outRelay.stop();
  errRelay.stop();
  if (!done.status) return errorf("脚本执行失败: %v", done.status.error());
  return {};
}

Status runHealthCheck(const std::string& checkPath, const std::string& storageRoot,
                      Clock::duration limit) {
  printLine("⏳ 运行健康检查...");
  if (Status s = executeScript(checkPath, storageRoot, limit); !s) return s;
  printLine("✓ 健康检查通过");
  return {};
}

}  // namespace velmora
