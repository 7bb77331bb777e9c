#include "maintenance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "console.h"
#include "fs.h"
#include "healthcheck.h"
#include "lock.h"
#include "process.h"
#include "signals.h"
#include "trees.h"

namespace velmora {

namespace {

constexpr std::string_view kRule = "==========================================";

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int fail(FormatString<Error> fmt, const Error& err) {
  printFormat<Error>(fmt, err);
  return 1;
}

int interrupted(int sig) {
  printLine(kInterruptedLine);
  return interruptedStatus(sig);
}

// The start every run shares: the banner, the run lock, the log, and the repair of a switch that
// an earlier run left cut off. Returns the exit status when the run ends here.
std::optional<int> startRun(const InstallConfig& config, ConsoleSession& console,
                            const TreePaths& trees, UniqueFd& lockHeld) {
  printLine(kRule);
  printLine("Velmora - Installer");
  printLine(kRule);
  printLine();
  Result<LockAttempt> lock = takeRunLock(config.lockPath);
  if (!lock) return fail("✗ 错误: 无法获取安装锁: %v\n", lock.error());
  if (!lock.value().held.valid()) {
    printFormat("✗ 错误: 另一个安装程序正在运行 (PID %s)\n", holderText(lock.value().holder));
    return 1;
  }
  lockHeld = std::move(lock.value().held);
  console.openLog(config.logPath);
  if (Status s = repairTrees(trees); !s) {
    return fail("✗ 错误: 无法修复上次中断的安装: %v\n", s.error());
  }
  return std::nullopt;
}

// A tree's record, or nothing (none, or one that cannot be read: the tree is used all the same).
std::optional<InstallRecord> recordOf(const std::string& tree) {
  Result<std::optional<InstallRecord>> r = readRecord(tree);
  if (!r) return std::nullopt;
  return r.value();
}

std::string versionText(const std::optional<InstallRecord>& record) {
  return record ? record->version : std::string("未知");
}

// Runs the deployment script and the health check of the live tree `tree` with `storageRoot`,
// relaying their output; a stop request is passed on to them.
Status deployTree(const InstallConfig& config, const std::string& storageRoot) {
  const std::string script = joinPath(config.dockerDir, kDeployScriptName);
  if (pathState(script) == PathState::kAbsent) return errorf("部署脚本不存在: %s", script);
  if (Status s = checkNoSymlinkBelow(config.dataLocal, script); !s) {
    return errorf("部署脚本执行失败: %v", s.error());
  }
  setStopPhase(StopPhase::kForward);
  if (Status s = executeScript(script, storageRoot); !s)
    return errorf("部署脚本执行失败: %v", s.error());
  if (stopSignal() != 0) return {};
  if (Status s = checkDeployment(config.dockerDir, storageRoot, config.healthCheckLimit); !s) {
    return errorf("健康检查失败: %v", s.error());
  }
  return {};
}

// After a failed rollback: the tree that was live before it is switched back and deployed again,
// with the lines of an upgrade's restore; `line` (the failure) is printed again as the last.
int switchBackAfterRollback(const InstallConfig& config, const TreePaths& trees,
                            const std::string& storageRoot, const std::string& line) {
  setStopPhase(StopPhase::kAfterStage);
  printLine("⏳ 正在恢复之前的安装...");
  stopTree(config.dockerDir, config.supervisor);
  Status restored;
  if (Result<SwitchWay> back = switchBack(trees); !back) restored = back.error();
  if (restored) {
    std::optional<InstallRecord> record = recordOf(config.dockerDir);
    const std::string root = record ? record->storageRoot : storageRoot;
    const std::string script = joinPath(config.dockerDir, kDeployScriptName);
    if (pathState(script) == PathState::kAbsent) {
      restored = errorf("部署脚本不存在: %s", script);
    } else if (Status s = checkNoSymlinkBelow(config.dataLocal, script); !s) {
      restored = s;
    } else {
      restored = executeScript(script, root);
    }
  }
  if (restored) {
    printLine("✓ 之前的安装已恢复");
  } else {
    printFormat("✗ 恢复之前的安装失败: %v\n", restored.error());
  }
  printFormat("⚠ 警告: 存储目录 %s 中的引擎数据不会回滚\n", storageRoot);
  consoleWrite(line);
  return 1;
}

// The storage root of an installation, for a run that must not ask: the one its record names,
// else the largest external ext4 disk, else the internal fallback directory.
std::string storageRootWithoutAsking(const InstallConfig& config,
                                     const std::optional<InstallRecord>& record) {
  if (record && !record->storageRoot.empty()) return record->storageRoot;
  ProcessResult mount = runProcess({"mount"}, Capture::kStdout);
  if (mount.status) {
    if (std::optional<std::string> disk =
            chooseDiskMount(mount.output, getDiskSize, config.externalMounts)) {
      return *disk;
    }
  }
  return config.internalStorage;
}

// Removes the download cache below the storage root, reached without following a link; true
// when there was one. A root that is not there (a disk not mounted) has none.
Result<bool> removeDownloadCache(const std::string& storageRoot) {
  if (!isDirectory(storageRoot)) return false;
  const std::string cache = joinPath(storageRoot, "Cache", "installer");
  if (pathState(cache) == PathState::kAbsent) return false;
  Result<HeldDir> held = openPrivateDir(storageRoot, "Cache/installer", 0700);
  if (!held) return held.error();
  if (Status s = removeHeldDir(held.value()); !s) return s.error();
  return true;
}

// Removes an empty directory of the installer's; absence is success.
Status removeEmptyDir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return sysError("rmdir", path);
  return {};
}

}  // namespace

int runRollback(const InstallConfig& config) {
  ConsoleSession console(config.consoleWaitLimit);
  const TreePaths trees = treePaths(config.dataLocal, config.dockerDir);
  UniqueFd lock;
  if (std::optional<int> end = startRun(config, console, trees, lock)) return *end;

  if (!isDirectory(trees.previous)) {
    printFormat("✗ 错误: 没有可回滚的上一版本: %s 不存在\n", trees.previous);
    return 1;
  }
  if (!isDirectory(trees.live)) {
    printFormat("✗ 错误: 未检测到安装: %s 不存在\n", trees.live);
    return 1;
  }
  const std::optional<InstallRecord> target = recordOf(trees.previous);
  printFormat("⏳ 回滚到上一版本: %s（当前版本: %s）\n", versionText(target),
              versionText(recordOf(trees.live)));

  // The storage root the previous tree was deployed with, else this device's as [1/5] finds it.
  std::string storageRoot;
  if (target && !target->storageRoot.empty()) {
    storageRoot = target->storageRoot;
    printFormat("✓ 存储目录: %s\n", storageRoot);
  } else {
    printLine();
    printLine("[1/5] 检测硬盘挂载点...");
    Result<std::string> root =
        detectDiskMount(config.internalStorage, config.inputFd, config.externalMounts);
    if (!root) {
      printFormat("✗ 错误: %v\n", root.error());
      printFormat("✗ 默认需要 ext4 外置硬盘，也可在提示时选择使用 %s 继续\n",
                  config.internalStorage);
      return 1;
    }
    storageRoot = root.value();
    printFormat("✓ 检测到硬盘挂载点: %s\n", storageRoot);
  }
  printFormat("⚠ 警告: 存储目录 %s 中的引擎数据不会回滚\n", storageRoot);
  printLine();

  // From here on a stop request waits for the step in progress.
  setStopPhase(StopPhase::kAfterStage);
  printLine("[3.5/5] 停止现有服务...");
  stopSupervisord(config.supervisor);
  printLine();
  if (int sig = stopSignal()) return interrupted(sig);

  printLine("⏳ 切换到上一版本...");
  if (Result<SwitchWay> way = switchBack(trees); !way) {
    (void)repairTrees(trees);
    return fail("✗ 错误: 回滚失败: %v\n", way.error());
  }
  printFormat("✓ 已切换到上一版本: %s\n", versionText(target));
  printLine();

  printLine("[5/5] 执行部署脚本...");
  Status deployed = deployTree(config, storageRoot);
  if (int sig = stopSignal()) return interrupted(sig);  // stopped on request: nothing restored
  if (!deployed) {
    const std::string line = format("✗ 错误: 回滚失败: %v\n", deployed.error());
    consoleWrite(line);
    return switchBackAfterRollback(config, trees, storageRoot, line);
  }
  printLine();
  printLine(kRule);
  printLine("回滚完成！");
  printLine(kRule);
  return 0;
}

int runUninstall(const InstallConfig& config) {
  ConsoleSession console(config.consoleWaitLimit);
  const TreePaths trees = treePaths(config.dataLocal, config.dockerDir);
  UniqueFd lock;
  if (std::optional<int> end = startRun(config, console, trees, lock)) return *end;

  const bool live = isDirectory(trees.live);
  if (!live && !isDirectory(trees.previous)) {
    printFormat("✗ 错误: 未检测到安装: %s 不存在\n", trees.live);
    return 1;
  }
  std::optional<InstallRecord> record = recordOf(live ? trees.live : trees.previous);
  const std::string storageRoot = storageRootWithoutAsking(config, record);
  const std::string cache = joinPath(storageRoot, "Cache", "installer");
  printFormat("⚠ 将停止引擎并删除 %s、保留的上一版本 %s 和下载缓存 %s\n", trees.live,
              trees.previous, cache);
  printFormat("  存储目录 %s 中的引擎数据不会删除\n", storageRoot);
  if (!promptYesNo("确认卸载? (y/N): ", config.inputFd)) {
    printLine("✗ 已取消卸载，未做任何更改");
    return 1;
  }
  printLine();

  setStopPhase(StopPhase::kAfterStage);
  printLine("⏳ 停止服务...");
  if (live) stopTree(trees.live, config.supervisor);
  printLine("✓ 服务已停止");
  if (int sig = stopSignal()) return interrupted(sig);

  const std::string script = joinPath(trees.live, kUninstallScriptName);
  if (live && pathState(script) != PathState::kAbsent) {
    printFormat("⏳ 运行卸载脚本 %s...\n", script);
    if (Status s = checkNoSymlinkBelow(config.dataLocal, script); !s) {
      return fail("✗ 错误: 卸载脚本执行失败: %v\n", s.error());
    }
    setStopPhase(StopPhase::kForward);
    Status ran = executeScript(script, storageRoot);
    if (int sig = stopSignal()) return interrupted(sig);
    if (!ran) return fail("✗ 错误: 卸载脚本执行失败: %v\n", ran.error());
    setStopPhase(StopPhase::kAfterStage);
    printLine("✓ 卸载脚本执行完成");
  }

  // What the removal takes runs to its end; a stop request meanwhile changes nothing.
  printLine("⏳ 删除安装文件...");
  // Each goes by its own no-follow walk that descends into no mount. The installer's copy may be
  // the program running now: its name goes, the file stays until it exits.
  for (const std::string& tree :
       {trees.live, trees.previous, trees.stage, config.installerCopyDir}) {
    const bool there = pathState(tree) != PathState::kAbsent;
    if (Status s = discardTree(trees, tree); !s) return fail("✗ 错误: 删除失败: %v\n", s.error());
    if (there) printFormat("✓ 已删除 %s\n", tree);
  }
  for (const std::string& dir : {trees.nextRoot, trees.prevRoot}) {
    if (Status s = removeEmptyDir(dir); !s) return fail("✗ 错误: 删除失败: %v\n", s.error());
  }
  Result<bool> cacheRemoved = removeDownloadCache(storageRoot);
  if (!cacheRemoved) return fail("✗ 错误: 删除下载缓存失败: %v\n", cacheRemoved.error());
  if (cacheRemoved.value()) printFormat("✓ 已删除下载缓存 %s\n", cache);
  printLine();
  printLine(kRule);
  printLine("卸载完成！");
  printLine(kRule);
  printFormat("⚠ 引擎数据仍保留在存储目录 %s，不再需要时请手动删除\n", storageRoot);
  return 0;
}

}  // namespace velmora
