#include "installation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <optional>

#include "console.h"
#include "download_lines.h"
#include "extract.h"
#include "fs.h"
#include "healthcheck.h"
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

// Android warns of low storage below 10 % of /data or 500 MB, whichever is smaller: a stage must
// leave at least that much free.
int64_t lowStorageThreshold(const struct statvfs& vfs, uint64_t blockSize) {
  const int64_t total = int64_t(uint64_t(vfs.f_blocks) * blockSize);
  return std::min<int64_t>(total / 10, 500 * 1000 * 1000);
}

// How [4/5] builds the new tree.
enum class Placement {
  kStaged,   // in the stage, switched in once complete; the previous tree is kept
  kInPlace,  // over the live tree, as the Parts describe it (no room for two trees, or no switch)
};

// Room for both archives, decided by one pass over their headers (a gzip trailer is never
// trusted: it holds the last member's size alone, modulo 4 GiB): a stage when the unpacked
// release plus what the live tree carries over fits the free blocks and inodes (with the one
// tree before the previous, removed before the stage is built, given back) and leaves Android's
// low-storage threshold free; else the in-place way when that fits, with one warning line; else
// the room failure. Also refuses, before anything is stopped, an engine archive with entries
// outside docker/, and, in place, an entry whose kind clashes with the installed tree. Prints the
// line of a refusal and returns nothing then.
std::optional<Placement> choosePlacement(const InstallConfig& config, const TreePaths& trees,
                                         const Unpack& engine, const Unpack& tools,
                                         const std::string& engineName) {
  const std::string dest = roomDestination(config);
  const bool hasLive = pathState(config.dockerDir) != PathState::kAbsent;
  const bool mounted = isMountPoint(config.dockerDir);
  struct statvfs vfs;
  const bool known = ::statvfs(dest.c_str(), &vfs) == 0;
  const uint64_t blockSize = known ? (vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize) : 4096;

  Result<ArchiveSurvey> engineSurvey =
      surveyArchive(engine.fd, engine.path, engine.destDir, "docker", blockSize);
  if (!engineSurvey) {
    fail("✗ 错误: 解压失败: %v\n", engineSurvey.error());
    return std::nullopt;
  }
  Result<ArchiveSurvey> toolsSurvey =
      surveyArchive(tools.fd, tools.path, tools.destDir, "", blockSize);
  if (!toolsSurvey) {
    fail("✗ 错误: 解压失败: %v\n", toolsSurvey.error());
    return std::nullopt;
  }
  if (const std::optional<std::string>& outside = engineSurvey.value().outside) {
    fail("✗ 错误: 解压失败: %v\n",
         Error(format("%s: %s lies outside %s", engineName, *outside, config.dockerDir)));
    return std::nullopt;
  }
  // A destination that cannot be queried is left to the extraction to report.
  if (!known) return hasLive && !mounted ? Placement::kStaged : Placement::kInPlace;

  const int64_t freeBytes = int64_t(uint64_t(vfs.f_bavail) * blockSize);
  const int64_t freeInodes = int64_t(vfs.f_favail);
  const bool inodeLimit = vfs.f_files != 0;  // 0: a file system without a fixed number
  // Room for what no count sees: directory and extent blocks, a 1/64 and a megabyte more.
  auto withMargin = [](int64_t bytes) { return bytes + bytes / 64 + kMiB; };

  if (!mounted) {
    // The stage: the release as unpacked into an empty tree, the programs moved within it, and
    // what the live tree carries over; the tree before the previous one goes first.
    ReleaseShape shape = engineSurvey.value().shape;
    const RoomNeed unpacked = then(engineSurvey.value().fresh, toolsSurvey.value().fresh);
    TreeUsage carried, freed;
    bool counted = true;
    if (hasLive) {
      Result<TreeUsage> c = carryUsage(config.dockerDir, shape);
      Result<TreeUsage> f = treeUsage(trees.previous);
      counted = c.ok() && f.ok();
      if (counted) {
        carried = c.value();
        freed = f.value();
      }
    }
    const int64_t needBytes = withMargin(unpacked.peakBytes + carried.bytes);
    const int64_t needInodes = unpacked.peakInodes + carried.inodes;
    if (counted && needBytes + lowStorageThreshold(vfs, blockSize) <= freeBytes + freed.bytes &&
        (!inodeLimit || needInodes <= freeInodes + freed.inodes)) {
      return Placement::kStaged;
    }
  }

  const RoomNeed need = then(engineSurvey.value().inPlace, toolsSurvey.value().inPlace);
  if (withMargin(need.peakBytes) > freeBytes) {
    printFormat("✗ 错误: 空间不足: %s 需要 %d MB，可用 %d MB\n", dest,
                (withMargin(need.peakBytes) + kMiB - 1) / kMiB, freeBytes / kMiB);
    return std::nullopt;
  }
  if (inodeLimit && need.peakInodes > freeInodes) {
    printFormat("✗ 错误: 空间不足: %s 需要 %d 个 inode，可用 %d 个\n", dest, need.peakInodes,
                freeInodes);
    return std::nullopt;
  }
  if (!hasLive) return Placement::kInPlace;  // a first install keeps nothing anyway
  if (const std::optional<std::string>& clash = engineSurvey.value().clash) {
    fail("✗ 错误: 解压失败: %v\n",
         Error(format("%s: the release changes its kind, which an installation in place cannot "
                      "do; free room for a second copy of %s",
                      *clash, config.dockerDir)));
    return std::nullopt;
  }
  if (mounted) {
    printFormat("⚠ 警告: %s 是单独挂载的文件系统，无法保留之前的安装，将直接覆盖安装\n",
                config.dockerDir);
  } else {
    printFormat("⚠ 警告: %s 空间不足以保留之前的安装，将直接覆盖安装\n", dest);
  }
  return Placement::kInPlace;
}

// Flushes the file system of the directory `dir` to its disk.
Status flushDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return sysError("open", dir);
  if (::syncfs(fd.get()) != 0) return sysError("syncfs", dir);
  return {};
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

// Where [4/5] writes: the live tree's paths (in place), or the stage's. The console always
// names the live tree's.
struct Target {
  std::string dataDir;  // the engine archive is unpacked here
  std::string tree;     // ...and lands here
  std::string scratch;
  std::string bin;
  std::string script;
};

Target targetFor(const InstallConfig& config, const TreePaths& trees, Placement placement) {
  if (placement == Placement::kInPlace) {
    return {config.dataLocal, config.dockerDir, joinPath(config.dockerDir, kScratchName),
            config.binDir, joinPath(config.dockerDir, kDeployScriptName)};
  }
  return {trees.nextRoot, trees.stage, joinPath(trees.stage, kScratchName),
          joinPath(trees.stage, "bin"), joinPath(trees.stage, kDeployScriptName)};
}

// What a failure after the old supervisor was stopped does.
class Recovery {
 public:
  Recovery(const InstallConfig& config, const TreePaths& trees, const std::string& storageRoot,
           Placement placement, bool hadLive)
      : config_(config),
        trees_(trees),
        storageRoot_(storageRoot),
        placement_(placement),
        hadLive_(hadLive) {}

  void switched() { switched_ = true; }

  // Prints the failure line, then brings the previous installation back where there is one:
  // the new tree's processes stopped and the previous tree switched back (once the new one was
  // switched in), the failed tree removed, the previous tree's deployment script run again; and
  // the failure line once more, as the run's last. A first install, or one in place, has
  // nothing to restore: the failure ends the run as it is, what was unpacked left in place.
  template <class... Args>
  int fail(FormatFor<Args...> fmt, const Args&... args) {
    const std::string line = format<Args...>(fmt, args...);
    consoleWrite(line);
    if (placement_ == Placement::kInPlace) return 1;
    if (!hadLive_) {
      // As a first install without a stage would leave it.
      struct stat st;
      if (!switched_ && ::lstat(trees_.stage.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        (void)switchIn(trees_);
      }
      return 1;
    }
    // The restore runs to its end; a stop request meanwhile waits for it.
    setStopPhase(StopPhase::kAfterStage);
    printLine("⏳ 正在恢复之前的安装...");
    Status restored;
    if (switched_) {
      stopTree(config_.dockerDir, config_.supervisor);
      if (Result<SwitchWay> back = switchBack(trees_); !back) restored = back.error();
      if (restored) (void)discardTree(trees_, trees_.previous);
    } else {
      (void)discardTree(trees_, trees_.stage);
    }
    if (restored) {
      const std::string script = joinPath(config_.dockerDir, kDeployScriptName);
      if (pathState(script) == PathState::kAbsent) {
        restored = Error(format("部署脚本不存在: %s", script));
      } else if (Status s = checkNoSymlinkBelow(config_.dataLocal, script); !s) {
        restored = s;
      } else {
        restored = executeScript(script, storageRoot_);
      }
    }
    if (restored) {
      printLine("✓ 之前的安装已恢复");
    } else {
      printFormat("✗ 恢复之前的安装失败: %v\n", restored.error());
    }
    printFormat("⚠ 警告: 存储目录 %s 中的引擎数据不会回滚\n", storageRoot_);
    consoleWrite(line);
    return 1;
  }

 private:
  const InstallConfig& config_;
  const TreePaths& trees_;
  const std::string& storageRoot_;
  Placement placement_;
  bool hadLive_;
  bool switched_ = false;
};

// Whether the release's engine can run on this device's kernel: prints a warning for each
// feature it certainly lacks, and on a first install stops the run for one the manifest needs.
int checkDevice(const InstallConfig& config, const VersionInfo& info) {
  // An earlier installation, whole or not, is the user's own: a reinstall is only warned.
  const bool firstInstall = pathState(config.dockerDir) == PathState::kAbsent &&
                            pathState(config.supervisor.supervisordPath) == PathState::kAbsent;
  const std::vector<Finding> findings =
      checkKernel(readKernelFacts(config.deviceProbe), info.KernelFeatures);
  const InstallVerdict verdict = judgeInstall(findings, info.KernelFeatures, firstInstall);
  for (const std::string& line : verdict.warnings) printLine(line);
  if (verdict.blockers.empty()) return 0;
  printFormat("✗ 错误: %s\n", blockedMessage(verdict.blockers));
  return 1;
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
    printFormat("✗ 错误: 另一个安装程序正在运行 (PID %s)\n", holderText(lock.value().holder));
    return 1;
  }
  console.openLog(config.logPath);

  // A run cut off during a switch or a restore left the trees to be put right; a stage it never
  // switched in is removed.
  const TreePaths trees = treePaths(config.dataLocal, config.dockerDir);
  if (Status s = repairTrees(trees); !s)
    return fail("✗ 错误: 无法修复上次中断的安装: %v\n", s.error());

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
  Result<VersionInfo> manifest =
      getVersionInfo(*client, cache.value(), config.mirrors, downloadLines());
  if (!manifest) return fail("✗ 错误: 无法获取版本信息: %v\n", manifest.error());
  const VersionInfo& info = manifest.value();
  printFormat("✓ 版本: %s\n", info.Version);
  printFormat("✓ 架构: %s\n", info.Architecture);
  if (config.deviceCheck) {
    if (int status = checkDevice(config, info); status != 0) return status;
  }
  printLine();

  const std::string engineName = engineArchiveName(info.Version);
  const std::string enginePath = joinPath(cacheDir, engineName);
  const std::string toolsName = toolsArchiveName(info.Version, info.Architecture);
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
      downloadFile(*client, config.mirrors, cache.value(), engineName, info.DockerSHA256,
                   archiveBound(info.DockerSize), {}, downloadLines());
  if (!engine) return fail("✗ 错误: 下载失败: %v\n", engine.error());
  printFormat("✓ %s 下载完成\n", engineName);
  printFormat("⏳ 下载 %s...\n", toolsName);
  Result<UniqueFd> tools =
      downloadFile(*client, config.mirrors, cache.value(), toolsName, info.BinSHA256,
                   archiveBound(info.BinSize), {}, downloadLines());
  if (!tools) return fail("✗ 错误: 下载失败: %v\n", tools.error());
  printFormat("✓ %s 下载完成\n", toolsName);
  client.reset();

  // Nothing has been stopped or changed yet: a release that cannot fit ends the run here.
  const Unpack engineUnpack{engine.value().get(), enginePath, config.dataLocal};
  const Unpack toolsUnpack{tools.value().get(), toolsPath, scratchDir};
  std::optional<Placement> placement =
      choosePlacement(config, trees, engineUnpack, toolsUnpack, engineName);
  if (!placement) return 1;
  const bool hadLive = pathState(config.dockerDir) != PathState::kAbsent;
  if (*placement == Placement::kStaged) {
    // The tree before the previous one goes now: one previous tree is kept.
    Status s = prepareTreeRoots(trees);
    if (s && hadLive) s = discardTree(trees, trees.previous);
    if (!s) return fail("✗ 错误: 解压失败: %v\n", s.error());
  }
  printLine();
  const Target to = targetFor(config, trees, *placement);
  Recovery recovery(config, trees, storageRoot, *placement, hadLive);

  // From here on a stop request waits for the stage in progress to end.
  setStopPhase(StopPhase::kAfterStage);

  // [3.5/5] the previous installation's supervisor
  printLine("[3.5/5] 停止现有服务...");
  stopSupervisord(config.supervisor);
  printLine();
  if (int sig = stopSignal()) return interrupted(sig);

  // [4/5] unpack and place the binaries, into the stage or in place
  printLine("[4/5] 解压安装文件...");
  printFormat("⏳ 解压 %s 到 %s...\n", engineName, config.dockerDir);
  const bool inPlace = *placement == Placement::kInPlace;
  if (Status s = extractTarGz(engine.value().get(), enginePath, to.dataDir, inPlace && hadLive);
      !s) {
    return recovery.fail("✗ 错误: 解压失败: %v\n", s.error());
  }
  printFormat("✓ %s 解压完成\n", engineName);

  // The engine archive may have left links of its own under the data directory: the scratch
  // directory, the bin directory and the script are never reached through one.
  if (Status s = checkNoSymlinkBelow(to.dataDir, to.scratch); !s) {
    return recovery.fail("✗ 错误: 创建临时解压目录失败: %v\n", s.error());
  }
  (void)removeAll(to.scratch);
  if (Status s = mkdirAll(to.scratch, 0755); !s) {
    return recovery.fail("✗ 错误: 创建临时解压目录失败: %v\n", s.error());
  }
  printFormat("⏳ 解压 %s 到临时目录 %s...\n", toolsName, scratchDir);
  if (Status s = extractTarGz(tools.value().get(), toolsPath, to.scratch); !s) {
    return recovery.fail("✗ 错误: 解压失败: %v\n", s.error());
  }
  printFormat("✓ %s 解压完成\n", toolsName);

  if (Status s = checkNoSymlinkBelow(to.dataDir, to.bin); !s) {
    return recovery.fail("✗ 错误: 创建二进制目录失败: %v\n", s.error());
  }
  if (pathState(to.bin) == PathState::kAbsent) {
    if (Status s = mkdirAll(to.bin, 0755); !s) {
      return recovery.fail("✗ 错误: 创建二进制目录失败: %v\n", s.error());
    }
  }
  // The programs the release places keep the mode and owner it gives them.
  std::vector<std::string> placed;
  const std::string programs = joinPath(to.scratch, "arm64_bin");
  if (Result<std::vector<DirEntry>> listed = readDirSorted(programs)) {
    for (const DirEntry& e : listed.value()) {
      if (!e.isDir && !e.name.starts_with('.')) placed.push_back("bin/" + e.name);
    }
  }
  if (Status s = moveBinFiles(programs, to.bin); !s) {
    return recovery.fail("✗ 错误: 移动 arm64_bin 文件失败: %v\n", s.error());
  }
  if (!inPlace && hadLive) {
    if (Status s = carryIntoStage(config.dockerDir, to.tree, placed); !s) {
      return recovery.fail("✗ 错误: 解压失败: %v\n", s.error());
    }
  }
  printFormat("✓ arm64_bin 文件已移动到 %s\n", config.binDir);
  if (Status s = setBinPermissions(to.bin); !s) {
    printFormat("⚠ 警告: 设置二进制文件权限失败: %v\n", s.error());
  }
  const InstallRecord record{
      info.Version, info.DockerSHA256, info.BinSHA256,
      storageRoot,  VELMORA_VERSION,   recordTime(int64_t(::time(nullptr)), installerBuildTime())};
  if (Status s = writeRecord(to.tree, record); !s) {
    return recovery.fail("✗ 错误: 解压失败: %v\n", s.error());
  }
  // Every file was renamed into place unflushed: one flush of the whole tree before anything
  // runs from it.
  if (Status s = inPlace ? flushTree(config) : flushDir(to.tree); !s) {
    return recovery.fail("✗ 错误: 解压失败: %v\n", s.error());
  }
  printLine();
  engine.value().reset();
  tools.value().reset();
  if (int sig = stopSignal()) {
    if (!inPlace) (void)(hadLive ? discardTree(trees, trees.stage) : switchIn(trees).status());
    return interrupted(sig);
  }

  // [5/5] the release's own deployment script, once the stage is switched in
  printLine("[5/5] 执行部署脚本...");
  if (pathState(to.script) == PathState::kAbsent) {
    return recovery.fail("✗ 错误: 部署脚本不存在: %s\n", script);
  }
  if (Status s = checkNoSymlinkBelow(to.dataDir, to.script); !s) {
    return recovery.fail("✗ 错误: 部署脚本执行失败: %v\n", s.error());
  }
  if (!inPlace) {
    struct stat staged;
    const bool known = ::lstat(trees.stage.c_str(), &staged) == 0;
    Result<SwitchWay> way = switchIn(trees);
    if (!way) {
      // Whatever the switch left, the live name holds one whole tree again.
      (void)repairTrees(trees);
      struct stat live;
      if (known && ::lstat(config.dockerDir.c_str(), &live) == 0 && live.st_dev == staged.st_dev &&
          live.st_ino == staged.st_ino) {
        recovery.switched();
      }
      return recovery.fail("✗ 错误: 解压失败: %v\n", way.error());
    }
    recovery.switched();
  }

  // From here on a stop request is passed on to the deployment script.
  setStopPhase(StopPhase::kForward);
  Status deployed = executeScript(script, storageRoot);
  if (int sig = stopSignal()) return interrupted(sig);
  if (!deployed) return recovery.fail("✗ 错误: 部署脚本执行失败: %v\n", deployed.error());
  Status checked = checkDeployment(config.dockerDir, storageRoot, config.healthCheckLimit);
  if (int sig = stopSignal()) return interrupted(sig);
  if (!checked) return recovery.fail("✗ 错误: 健康检查失败: %v\n", checked.error());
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
