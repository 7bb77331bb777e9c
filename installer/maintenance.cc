#include "maintenance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "console.h"
#include "fs.h"
#include "healthcheck.h"
#include "lifecycle.h"
#include "process.h"
#include "signals.h"
#include "trees.h"

namespace velmora {

namespace {

int fail(FormatString<Error> fmt, const Error& err) {
  printFormat<Error>(fmt, err);
  return 1;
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

// Runs the deployment script and the health check of the live tree with `storageRoot`, relaying
// their output.
Status deployTree(const InstallConfig& config, const std::string& storageRoot) {
  const std::string script = joinPath(config.dockerDir, kDeployScriptName);
  if (pathState(script) == PathState::kAbsent) return errorf("部署脚本不存在: %s", script);
  if (Status s = checkNoSymlinkBelow(config.dataLocal, script); !s) {
    return errorf("部署脚本执行失败: %v", s.error());
  }
  if (Status s = executeScript(script, storageRoot); !s)
    return errorf("部署脚本执行失败: %v", s.error());
  if (stopSignal() != 0) return {};
  if (Status s = checkDeployment(config.dockerDir, storageRoot, config.healthCheckLimit); !s) {
    return errorf("健康检查失败: %v", s.error());
  }
  return {};
}

}  // namespace

int runRollback(const InstallConfig& config) {
  Run run(config);
  if (std::optional<int> end = run.start()) return *end;
  const TreePaths& trees = run.trees();
  if (Status s = checkTreeNames(trees); !s) {
    return fail("✗ 错误: 安装目录无法使用: %v\n", s.error());
  }
  if (!isDirectory(trees.previous)) {
    printFormat("✗ 错误: 没有可回滚的上一版本: %s 不存在\n", trees.previous);
    return 1;
  }
  if (!isDirectory(trees.live)) {
    printFormat("✗ 错误: 未检测到安装: %s 不存在\n", trees.live);
    return 1;
  }
  const std::optional<InstallRecord> target = recordOf(trees.previous);
  const std::optional<InstallRecord> current = recordOf(trees.live);
  printFormat("⏳ 回滚到上一版本: %s（当前版本: %s）\n", versionText(target), versionText(current));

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
  // Put back, the tree that is live now gets the storage root it was deployed with.
  run.setRoots(storageRoot,
               current && !current->storageRoot.empty() ? current->storageRoot : storageRoot);

  // From here on a stop request lets the step in progress end, then puts the engine back.
  if (std::optional<int> end = run.step(OnStop::kAfterStep)) return *end;
  run.done(Done::kEngineStopped);
  printLine("[3.5/5] 停止现有服务...");
  stopSupervisord(config.supervisor);
  printLine();

  if (std::optional<int> end = run.step(OnStop::kAfterStep)) return *end;
  printLine("⏳ 切换到上一版本...");
  if (Result<SwitchWay> way = switchBack(trees); !way) {
    if (Result<SetAsides> r = repairTrees(trees)) warnSetAside(r.value());
    return run.failf("✗ 错误: 回滚失败: %v\n", way.error());
  }
  run.done(Done::kRollbackSwitched);
  printFormat("✓ 已切换到上一版本: %s\n", versionText(target));
  printLine();

  if (std::optional<int> end = run.step(OnStop::kForward)) return *end;
  printLine("[5/5] 执行部署脚本...");
  Status deployed = deployTree(config, storageRoot);
  if (run.stopRequested()) return run.interrupted();
  if (!deployed) return run.failf("✗ 错误: 回滚失败: %v\n", deployed.error());
  printLine();
  printLine(kRule);
  printLine("回滚完成！");
  printLine(kRule);
  return 0;
}

int runUninstall(const InstallConfig& config) {
  Run run(config);
  if (std::optional<int> end = run.start()) return *end;
  const TreePaths& trees = run.trees();

  // Whatever stands at the installation's names, a link or a file included, is removed (the
  // entry itself, never what it points to); an uninstall cut off leaves names for the next.
  const TreeName live = treeName(trees, trees.live), previous = treeName(trees, trees.previous),
                 stage = treeName(trees, trees.stage), nextRoot = treeName(trees, trees.nextRoot),
                 prevRoot = treeName(trees, trees.prevRoot);
  if (live.kind == TreeKind::kAbsent && nextRoot.kind == TreeKind::kAbsent &&
      prevRoot.kind == TreeKind::kAbsent) {
    printFormat("✗ 错误: 未检测到安装: %s 不存在\n", trees.live);
    return 1;
  }
  const bool liveTree = live.kind == TreeKind::kDirectory;
  std::optional<InstallRecord> record = liveTree ? recordOf(trees.live)
                                        : previous.kind == TreeKind::kDirectory
                                            ? recordOf(trees.previous)
                                            : std::nullopt;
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

  // Not undone: a stop request ends the run after the step in progress, and the next
  // --uninstall finishes the job.
  if (std::optional<int> end = run.step(OnStop::kAfterStep)) return *end;
  printLine("⏳ 停止服务...");
  std::vector<std::string> running;
  for (const auto& [name, tree] :
       {std::pair{&live, &trees.live}, std::pair{&previous, &trees.previous},
        std::pair{&stage, &trees.stage}}) {
    if (name->kind == TreeKind::kDirectory) running.push_back(*tree);
  }
  stopTrees(running, config.supervisor);
  printLine("✓ 服务已停止");

  const std::string script = joinPath(trees.live, kUninstallScriptName);
  if (liveTree && pathState(script) != PathState::kAbsent) {
    if (std::optional<int> end = run.step(OnStop::kForward)) return *end;
    printFormat("⏳ 运行卸载脚本 %s...\n", script);
    if (Status s = checkNoSymlinkBelow(config.dataLocal, script); !s) {
      return fail("✗ 错误: 卸载脚本执行失败: %v\n", s.error());
    }
    Status ran = executeScript(script, storageRoot);
    if (run.stopRequested()) return run.interrupted();
    if (!ran) return fail("✗ 错误: 卸载脚本执行失败: %v\n", ran.error());
    printLine("✓ 卸载脚本执行完成");
  }

  // Each removal runs to its end; a stop request ends the run after the one in progress. The
  // kept tree goes first, so that a run cut off leaves nothing the repair would put in place.
  // Each goes by its own no-follow walk that descends into no mount. The installer's copy may be
  // the program running now: its name goes, the file stays until it exits.
  if (std::optional<int> end = run.step(OnStop::kAfterStep)) return *end;
  printLine("⏳ 删除安装文件...");
  // A link or a file at a root goes first: the trees' removal goes by way of .velmora-next.
  auto removeRoots = [&](bool directories) -> std::optional<int> {
    for (const std::string& root : {trees.nextRoot, trees.prevRoot}) {
      const TreeKind kind = treeName(trees, root).kind;
      if ((kind == TreeKind::kDirectory) != directories || kind == TreeKind::kAbsent) continue;
      Result<SetAsides> gone = discardTree(trees, root);
      if (!gone) return fail("✗ 错误: 删除失败: %v\n", gone.error());
      warnSetAside(gone.value());
      if (kind == TreeKind::kOther) printFormat("✓ 已删除 %s\n", root);
    }
    return std::nullopt;
  };
  if (std::optional<int> end = removeRoots(false)) return *end;
  for (const std::string& tree :
       {trees.previous, trees.stage, trees.live, config.installerCopyDir}) {
    bool there = pathState(tree) != PathState::kAbsent;
    if (tree != config.installerCopyDir) {
      const TreeName name = treeName(trees, tree);
      there = name.kind != TreeKind::kAbsent && !name.inRoot;
    }
    Result<SetAsides> gone = discardTree(trees, tree);
    if (!gone) return fail("✗ 错误: 删除失败: %v\n", gone.error());
    warnSetAside(gone.value());
    if (there) printFormat("✓ 已删除 %s\n", tree);
    if (run.stopRequested()) return run.interrupted();
  }
  if (std::optional<int> end = removeRoots(true)) return *end;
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
