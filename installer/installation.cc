#include "installation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <optional>

#include "console.h"
#include "extract.h"
#include "fs.h"
#include "lock.h"
#include "manifest.h"
#include "signals.h"
#include "trees.h"

namespace velmora {

namespace {

constexpr std::string_view kRule = "==========================================";
constexpr int64_t kMiB = int64_t(1) << 20;

// Prints the driver's failure line for `err`; the run then ends with status 1.
int fail(FormatString<Error> fmt, const Error& err) {
  printFormat<Error>(fmt, err);
  return 1;
}

// Ends a run that was asked to stop.
int interrupted(int sig) {
  printLine(kInterruptedLine);
  return interruptedStatus(sig);
}

// One archive to unpack, open since its digest check.
struct Unpack {
  int fd;
  const std::string& path;
  const std::string& destDir;
};

// The file system the archives are unpacked to: that of the docker directory once it exists as a
// directory of its own file system, else that of the data directory.
std::string roomDestination(const InstallConfig& config) {
  struct stat data, docker;
  if (::stat(config.dataLocal.c_str(), &data) == 0 &&
      ::lstat(config.dockerDir.c_str(), &docker) == 0 && S_ISDIR(docker.st_mode) &&
      docker.st_dev != data.st_dev) {
    return config.dockerDir;
  }
  return config.dataLocal;
}

// Whether unpacking both archives fits the destination's free blocks and inodes: first by the
// bound that the gzip trailers give, which costs nothing; when that does not fit, by a pass over
// the archives' headers that also counts what the replaced files give back. Prints the failure
// line when it does not fit.
int checkRoom(const InstallConfig& config, const Unpack& engine, const Unpack& tools) {
  const std::string dest = roomDestination(config);
  struct statvfs vfs;
  // A destination that cannot be queried is left to the extraction to report.
  if (::statvfs(dest.c_str(), &vfs) != 0) return 0;
  const uint64_t blockSize = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  const int64_t freeBytes = int64_t(uint64_t(vfs.f_bavail) * blockSize);
  const int64_t freeInodes = int64_t(vfs.f_favail);
  const bool inodeLimit = vfs.f_files != 0;  // 0: a file system without a fixed number
  // Room for what no count sees: directory and extent blocks, a 1/64 and a megabyte more.
  auto withMargin = [](int64_t bytes) { return bytes + bytes / 64 + kMiB; };
  auto fits = [&](const RoomNeed& need) {
    return withMargin(need.peakBytes) <= freeBytes &&
           (!inodeLimit || need.peakInodes <= freeInodes);
  };

  std::optional<RoomNeed> engineBound = roomBoundFromTrailer(engine.fd, blockSize);
  std::optional<RoomNeed> toolsBound = roomBoundFromTrailer(tools.fd, blockSize);
  if (engineBound && toolsBound && fits(then(*engineBound, *toolsBound))) return 0;

  Result<RoomNeed> engineNeed = roomByHeaders(engine.fd, engine.path, engine.destDir, blockSize);
  if (!engineNeed) return fail("✗ 错误: 解压失败: %v\n", engineNeed.error());
  Result<RoomNeed> toolsNeed = roomByHeaders(tools.fd, tools.path, tools.destDir, blockSize);
  if (!toolsNeed) return fail("✗ 错误: 解压失败: %v\n", toolsNeed.error());
  const RoomNeed need = then(engineNeed.value(), toolsNeed.value());
  if (fits(need)) return 0;
  if (withMargin(need.peakBytes) > freeBytes) {
    printFormat("✗ 错误: 空间不足: %s 需要 %d MB，可用 %d MB\n", dest,
                (withMargin(need.peakBytes) + kMiB - 1) / kMiB, freeBytes / kMiB);
  } else {
    printFormat("✗ 错误: 空间不足: %s 需要 %d 个 inode，可用 %d 个\n", dest, need.peakInodes,
                freeInodes);
  }
  return 1;
}

// Flushes the file systems of the data and docker directories to their disks.
Status flushTree(const InstallConfig& config) {
  dev_t flushed = 0;
  bool any = false;
  for (const std::string& dir : {config.dataLocal, config.dockerDir}) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return sysError("open", dir);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return sysError("stat", dir);
    if (any && st.st_dev == flushed) continue;
    if (::syncfs(fd.get()) != 0) return sysError("syncfs", dir);
    flushed = st.st_dev;
    any = true;
  }
  return {};
}

}  // namespace

int runInstallation(const InstallConfig& config) {
  ConsoleSession console(config.consoleWaitLimit);
  printLine(kRule);
  printLine("Velmora - Installer");
  printLine(kRule);
  printLine();

  // One run at a time; a run that finds the lock taken leaves everything as it is, its log too.
  Result<LockAttempt> lock = takeRunLock(config.lockPath);
  if (!lock) return fail("✗ 错误: 无法获取安装锁: %v\n", lock.error());
  if (!lock.value().held.valid()) {
    printFormat("✗ 错误: 另一个安装程序正在运行 (PID %d)\n", lock.value().holder);
    return 1;
  }
  console.openLog(config.logPath);

  // [1/5] storage root and download cache
  printLine("[1/5] 检测硬盘挂载点...");
  Result<std::string> root =
      detectDiskMount(config.internalStorage, config.inputFd, config.externalMounts);
  if (!root) {
    printFormat("✗ 错误: %v\n", root.error());
    printFormat("✗ 默认需要 ext4 外置硬盘，也可在提示时选择使用 %s 继续\n", config.internalStorage);
    return 1;
  }
  const std::string& storageRoot = root.value();
  printFormat("✓ 检测到硬盘挂载点: %s\n", storageRoot);
  printLine();

  // The storage disk is writable by every app with storage access: the download cache is reached
  // without following links, kept to root alone, and used only through its descriptor.
  const std::string cacheDir = joinPath(storageRoot, "Cache", "installer");
  Result<HeldDir> cache = openPrivateDir(storageRoot, "Cache/installer", 0700);
  if (!cache) {
    printFormat("✗ 错误: 无法创建临时目录 %s: %v\n", cacheDir, cache.error());
    return 1;
  }
  printFormat("✓ 临时目录: %s\n", cacheDir);
  printLine();

  // The HTTP client, and with it every connection it keeps, lives through the downloads only.
  std::optional<HttpClient> client(CreateHTTPClient(config.trustPool));

  // [2/5] release manifest
  printLine("[2/5] 获取版本信息...");
  Result<VersionInfo> manifest = getVersionInfo(*client, cache.value(), config.mirrors);
  if (!manifest) return fail("✗ 错误: 无法获取版本信息: %v\n", manifest.error());
  const VersionInfo& info = manifest.value();
  printFormat("✓ 版本: %s\n", info.Version);
  printFormat("✓ 架构: %s\n", info.Architecture);
  printLine();

  const std::string engineName = format("docker-%s.tar.gz", info.Version);
  const std::string enginePath = joinPath(cacheDir, engineName);
  const std::string toolsName = format("velmora-bin-%s-%s.tar.gz", info.Version, info.Architecture);
  const std::string toolsPath = joinPath(cacheDir, toolsName);
  const std::string scratchDir = joinPath(config.dockerDir, "tmp_bin_extract");
  const std::string script = joinPath(config.dockerDir, "deploy-in-android.sh");

  // [3/5] archives
  printLine("[3/5] 下载安装文件...");
  (void)tidyDownloadCache(cache.value(), {"version.txt"}, {engineName, toolsName});
  // Each archive stays open from its digest check to the end of its extraction: what is unpacked
  // is what was verified, whatever happens to the names in the cache meanwhile.
  printFormat("⏳ 下载 %s...\n", engineName);
  Result<UniqueFd> engine =
      downloadFile(*client, config.mirrors, cache.value(), engineName, info.DockerSHA256);
  if (!engine) return fail("✗ 错误: 下载失败: %v\n", engine.error());
  printFormat("✓ %s 下载完成\n", engineName);
  printFormat("⏳ 下载 %s...\n", toolsName);
  Result<UniqueFd> tools =
      downloadFile(*client, config.mirrors, cache.value(), toolsName, info.BinSHA256);
  if (!tools) return fail("✗ 错误: 下载失败: %v\n", tools.error());
  printFormat("✓ %s 下载完成\n", toolsName);
  client.reset();

  // Nothing has been stopped or changed yet: a release that cannot fit ends the run here.
  if (int status = checkRoom(config, {engine.value().get(), enginePath, config.dataLocal},
                             {tools.value().get(), toolsPath, scratchDir});
      status != 0) {
    return status;
  }
  printLine();

  // From here on a stop request waits for the stage in progress to end.
  setStopPhase(StopPhase::kAfterStage);

  // [3.5/5] the previous installation's supervisor
  printLine("[3.5/5] 停止现有服务...");
  stopSupervisord(config.supervisor);
  printLine();
  if (int sig = stopSignal()) return interrupted(sig);

  // [4/5] unpack and place the binaries
  printLine("[4/5] 解压安装文件...");
  printFormat("⏳ 解压 %s 到 %s...\n", engineName, config.dockerDir);
  if (Status s = extractTarGz(engine.value().get(), enginePath, config.dataLocal); !s) {
    return fail("✗ 错误: 解压失败: %v\n", s.error());
  }
  printFormat("✓ %s 解压完成\n", engineName);

  // The engine archive may have left links of its own under the data directory: the scratch
  // directory, the bin directory and the script are never reached through one.
  if (Status s = checkNoSymlinkBelow(config.dataLocal, scratchDir); !s) {
    return fail("✗ 错误: 创建临时解压目录失败: %v\n", s.error());
  }
  (void)removeAll(scratchDir);
  if (Status s = mkdirAll(scratchDir, 0755); !s) {
    return fail("✗ 错误: 创建临时解压目录失败: %v\n", s.error());
  }
  printFormat("⏳ 解压 %s 到临时目录 %s...\n", toolsName, scratchDir);
  if (Status s = extractTarGz(tools.value().get(), toolsPath, scratchDir); !s) {
    return fail("✗ 错误: 解压失败: %v\n", s.error());
  }
  printFormat("✓ %s 解压完成\n", toolsName);

  if (Status s = checkNoSymlinkBelow(config.dataLocal, config.binDir); !s) {
    return fail("✗ 错误: 创建二进制目录失败: %v\n", s.error());
  }
  if (pathState(config.binDir) == PathState::kAbsent) {
    if (Status s = mkdirAll(config.binDir, 0755); !s) {
      return fail("✗ 错误: 创建二进制目录失败: %v\n", s.error());
    }
  }
  if (Status s = moveBinFiles(joinPath(scratchDir, "arm64_bin"), config.binDir); !s) {
    return fail("✗ 错误: 移动 arm64_bin 文件失败: %v\n", s.error());
  }
  printFormat("✓ arm64_bin 文件已移动到 %s\n", config.binDir);
  if (Status s = setBinPermissions(config.binDir); !s) {
    printFormat("⚠ 警告: 设置二进制文件权限失败: %v\n", s.error());
  }
  // Every file was renamed into place unflushed: one flush of the whole tree before anything
  // runs from it.
  if (Status s = flushTree(config); !s) return fail("✗ 错误: 解压失败: %v\n", s.error());
  printLine();
  engine.value().reset();
  tools.value().reset();
  if (int sig = stopSignal()) return interrupted(sig);

  // From here on a stop request is passed on to the deployment script.
  setStopPhase(StopPhase::kForward);

  // [5/5] the release's own deployment script
  printLine("[5/5] 执行部署脚本...");
  if (pathState(script) == PathState::kAbsent) {
    printFormat("✗ 错误: 部署脚本不存在: %s\n", script);
    return 1;
  }
  if (Status s = checkNoSymlinkBelow(config.dataLocal, script); !s) {
    return fail("✗ 错误: 部署脚本执行失败: %v\n", s.error());
  }
  Status deployed = executeScript(script, storageRoot);
  if (int sig = stopSignal()) return interrupted(sig);
  if (!deployed) return fail("✗ 错误: 部署脚本执行失败: %v\n", deployed.error());
  Status checked = checkDeployment(config.dockerDir, storageRoot, config.healthCheckLimit);
  if (int sig = stopSignal()) return interrupted(sig);
  if (!checked) return fail("✗ 错误: 健康检查失败: %v\n", checked.error());
  printLine();

  printLine("⏳ 清理临时文件...");
  (void)removeHeldDir(cache.value());
  printLine("✓ 清理完成");
  printLine();

  printLine(kRule);
  printLine("安装完成！");
  printLine(kRule);
  return 0;
}

}  // namespace velmora
