#include "lifecycle.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "cmd.h"
#include "console.h"
#include "fs.h"
#include "lock.h"
#include "proc_scan.h"
#include "process.h"
#include "signals.h"

namespace velmora {

UndoPlan undoPlan(const std::vector<Done>& done) {
  UndoPlan plan;
  // What the newest entries took over is not undone again by the older ones.
  bool switched = false, inPlace = false;
  for (auto it = done.rbegin(); it != done.rend() && !inPlace; ++it) {
    switch (*it) {
      case Done::kInPlace:
        inPlace = true;
        break;
      case Done::kUpgradeSwitched:
        switched = true;
        plan.steps.insert(plan.steps.end(), {UndoStep::kStopLive, UndoStep::kMarkFailed,
                                             UndoStep::kSwitchBack, UndoStep::kDiscardPrevious});
        break;
      case Done::kRollbackSwitched:
        switched = true;
        plan.steps.insert(plan.steps.end(), {UndoStep::kStopLive, UndoStep::kSwitchBack});
        break;
      case Done::kStageBuilt:
        if (!switched) plan.steps.push_back(UndoStep::kDiscardStage);
        break;
      case Done::kFirstStageBuilt:
        if (!switched) plan.steps.push_back(UndoStep::kPutStageInPlace);
        break;
      case Done::kEngineStopped:
        plan.steps.push_back(UndoStep::kRedeploy);
        plan.restores = true;
        break;
    }
  }
  if (!plan.restores) {
    // Without an engine to put back only a first install's stage is placed; the rest stays as
    // the failure left it (the next run's repair removes a stage).
    std::erase_if(plan.steps, [](UndoStep s) { return s != UndoStep::kPutStageInPlace; });
  }
  return plan;
}

void stopTrees(const std::vector<std::string>& trees, const SupervisorSettings& settings) {
  for (const std::string& tree : trees) {
    const std::string supervisord = joinPath(tree, "bin/supervisord");
    if (pathState(supervisord) == PathState::kAbsent) continue;
    // The pause gives stopped programs time to go; with nothing stopped there is none to wait.
    ProcessResult stop =
        runProcess({supervisord, "ctl", "stop", "all"}, Capture::kCombined, settings.stopLimit);
    if (stop.status.ok()) std::this_thread::sleep_for(settings.stopPause);
  }
  ProcessResult pkill = runProcess({"pkill", "-9", "-x", "supervisord"}, Capture::kDiscard);
  if (pkill.status.ok()) std::this_thread::sleep_for(settings.killPause);
  std::vector<pid_t> left;
  for (const std::string& tree : trees) {
    for (pid_t pid : processesInTree("/proc", tree)) left.push_back(pid);
  }
  for (pid_t pid : left) (void)::kill(pid, SIGKILL);
  // Give the kernel a moment to take them down (a zombie holds no file any more).
  for (int i = 0; i < 100 && !left.empty(); ++i) {
    std::erase_if(left, [](pid_t pid) { return processGone("/proc", pid); });
    if (!left.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void warnSetAside(const SetAsides& aside) {
  for (const SetAside& a : aside) {
    printFormat("⚠ 警告: %s 中仍有无法卸载的挂载点 %s，已将其移到一边，不再使用\n", a.path,
                a.mount.empty() ? std::string("（未知）") : a.mount);
  }
}

Run::Run(const InstallConfig& config)
    : config_(config),
      trees_(treePaths(config.dataLocal, config.dockerDir)),
      console_(config.consoleWaitLimit) {}

std::optional<int> Run::start() {
  printLine(kRule);
  printLine("Velmora - Installer");
  printLine(kRule);
  printLine();
  // One run at a time; a run that finds the lock taken leaves everything as it is, its log too.
  Result<LockAttempt> lock = takeRunLock(config_.lockPath);
  if (!lock) {
    printFormat("✗ 错误: 无法获取安装锁: %v\n", lock.error());
    return 1;
  }
  if (!lock.value().held.valid()) {
    printFormat("✗ 错误: 另一个安装程序正在运行 (PID %s)\n", holderText(lock.value().holder));
    return 1;
  }
  lock_ = std::move(lock.value().held);
  console_.openLog(config_.logPath);
  // A run cut off during a switch or a restore left the trees to be put right; a stage it never
  // switched in is removed.
  Result<SetAsides> repaired = repairTrees(trees_);
  if (!repaired) {
    printFormat("✗ 错误: 无法修复上次中断的安装: %v\n", repaired.error());
    return 1;
  }
  warnSetAside(repaired.value());
  return std::nullopt;
}

std::optional<int> Run::step(OnStop onStop) {
  if (stopRequested()) return interrupted();
  switch (onStop) {
    case OnStop::kEndNow:
      setStopPhase(StopPhase::kAtOnce);
      break;
    case OnStop::kAfterStep:
      setStopPhase(StopPhase::kAfterStage);
      break;
    case OnStop::kForward:
      setStopPhase(StopPhase::kForward);
      break;
  }
  return std::nullopt;
}

void Run::setRoots(std::string dataRoot, std::string redeployRoot) {
  dataRoot_ = std::move(dataRoot);
  redeployRoot_ = std::move(redeployRoot);
}

bool Run::stopRequested() const { return stopSignal() != 0; }

bool Run::undo() {
  const UndoPlan plan = undoPlan(done_);
  done_.clear();
  if (plan.steps.empty()) return true;
  // The undo runs to its end: a stop request meanwhile only says so.
  setStopPhase(StopPhase::kRestoring);
  if (plan.restores) printLine("⏳ 正在恢复之前的安装...");
  Status restored;
  for (UndoStep s : plan.steps) {
    if (!restored) break;
    switch (s) {
      case UndoStep::kPutStageInPlace:
        (void)switchIn(trees_);
        break;
      case UndoStep::kDiscardStage:
      case UndoStep::kDiscardPrevious: {
        Result<SetAsides> gone =
            discardTree(trees_, s == UndoStep::kDiscardStage ? trees_.stage : trees_.previous);
        if (gone) warnSetAside(gone.value());
        break;
      }
      case UndoStep::kStopLive:
        stopTrees({trees_.live}, config_.supervisor);
        break;
      case UndoStep::kMarkFailed:
        (void)markFailed(trees_);
        break;
      case UndoStep::kSwitchBack:
        if (Result<SwitchWay> back = switchBack(trees_); !back) {
          restored = back.error();
          // Whatever the switch left, the live name holds one whole tree again.
          if (Result<SetAsides> r = repairTrees(trees_)) warnSetAside(r.value());
        }
        break;
      case UndoStep::kRedeploy: {
        const std::string script = joinPath(trees_.live, kDeployScriptName);
        if (pathState(script) == PathState::kAbsent) {
          restored = Error(format("部署脚本不存在: %s", script));
        } else if (Status c = checkNoSymlinkBelow(trees_.dataLocal, script); !c) {
          restored = c;
        } else {
          restored = executeScript(script, redeployRoot_);
        }
        break;
      }
    }
  }
  if (!plan.restores) return true;
  if (restored) {
    printLine("✓ 之前的安装已恢复");
  } else {
    printFormat("✗ 恢复之前的安装失败: %v\n", restored.error());
  }
  printFormat("⚠ 警告: 存储目录 %s 中的引擎数据不会回滚\n", dataRoot_);
  return restored.ok();
}

int Run::interrupted() {
  const int sig = stopSignal();
  const bool ok = undo();
  printLine(kInterruptedLine);
  return ok ? interruptedStatus(sig) : 1;
}

int Run::fail(const std::string& line) {
  consoleWrite(line);
  const bool restores = undoPlan(done_).restores;
  (void)undo();
  if (restores) consoleWrite(line);
  return 1;
}

}  // namespace velmora
