// The life of a run that changes the installation (an install, --rollback, --uninstall): one
// start for all of them (the banner, the run lock, the log, the repair of what an earlier run
// left cut off), then a list of steps, each entered through Run::step(), which says what a stop
// request (SIGINT, SIGTERM) does during it. What a step did that can be undone is pushed on the
// run's stack (Run::done(), as a cleanup stack); a failure and a stop request then undo the same
// way (undoPlan()): what runs from a tree switched in stopped, the trees switched back, the
// deployment script of the tree that was live when the run began run again. A hang-up never
// stops anything.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "installation.h"
#include "text.h"
#include "trees.h"

namespace velmora {

inline constexpr std::string_view kRule = "==========================================";

// What a stop request does while a step runs.
enum class OnStop {
  kEndNow,     // nothing on the device changed yet: the run ends at once
  kAfterStep,  // the step runs to its end; then the undo, and the run ends
  kForward,    // the step's script (its whole process group) gets SIGTERM; once it has exited,
               // the undo, and the run ends
};

// What a run has done that can be undone, in the order it happened.
enum class Done {
  kEngineStopped,     // the live tree's engine was stopped: its deployment script runs again
  kStageBuilt,        // an upgrade's stage exists (being built, or complete): it is removed
  kFirstStageBuilt,   // a first install's stage: put in place, as a first install without a
                      // stage would leave what it unpacked
  kUpgradeSwitched,   // the stage is live, the old tree kept: what runs from the new one is
                      // stopped, the new tree marked failed, the old one switched back, the
                      // failed one removed
  kRollbackSwitched,  // a rollback's switch: what runs from the tree switched in is stopped and
                      // the two trees switched back (the tree left stays kept)
  kInPlace,           // the live tree itself is changed (an install in place), or a first
                      // install's tree is in place: nothing done before can be undone any more
};

// One action of an undo, in the order it runs.
enum class UndoStep {
  kPutStageInPlace,
  kDiscardStage,
  kStopLive,
  kMarkFailed,
  kSwitchBack,
  kDiscardPrevious,
  kRedeploy,
};

struct UndoPlan {
  std::vector<UndoStep> steps;
  bool restores = false;  // an engine is put back: the restore's lines frame the steps
  bool operator==(const UndoPlan&) const = default;
};

// What undoes `done` (a failure and a stop request alike): the newest first, a later entry
// covering what it took over (a switch covers its stage; a change in place ends everything before
// it).
UndoPlan undoPlan(const std::vector<Done>& done);

// Stops what runs from the trees `trees`, printing nothing: each one's bin/supervisord ctl stop
// all (with settings.stopLimit), the pause when that stopped something, every process named
// supervisord killed (SIGKILL) whatever the trees hold, then every process whose executable or
// working directory lies inside one of them killed (SIGKILL) and waited for briefly. The installer
// itself is spared.
void stopTrees(const std::vector<std::string>& trees, const SupervisorSettings& settings);

// Prints the warning line of each tree that was set aside because of a mount inside it.
void warnSetAside(const SetAsides& aside);

class Run {
 public:
  explicit Run(const InstallConfig& config);
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // The banner, the run lock, the log, the repair. The exit status when the run ends there.
  std::optional<int> start();

  const InstallConfig& config() const { return config_; }
  const TreePaths& trees() const { return trees_; }

  // Enters the next step. A stop request that came during the step before ends the run here (the
  // exit status is returned), with the undo of what was done.
  std::optional<int> step(OnStop onStop);
  void done(Done what) { done_.push_back(what); }
  // The storage root whose engine data the restore's warning names, and the one the deployment
  // script of the tree put back gets.
  void setRoots(std::string dataRoot, std::string redeployRoot);

  bool stopRequested() const;
  // Ends the run on a stop request: the undo with its lines, then "✗ 已中断" and 128 + the signal
  // (exit 1 when the undo itself failed).
  int interrupted();
  // Ends the run after a failure: `line`, the undo with its lines, and `line` again as the last
  // when something was put back. Exit 1.
  int fail(const std::string& line);
  template <class... Args>
  int failf(FormatFor<Args...> fmt, const Args&... args) {
    return fail(format<Args...>(fmt, args...));
  }

 private:
  // Runs the undo; false when there was a restore and it failed.
  bool undo();

  const InstallConfig& config_;
  TreePaths trees_;
  ConsoleSession console_;
  UniqueFd lock_;
  std::vector<Done> done_;
  std::string dataRoot_, redeployRoot_;
};

}  // namespace velmora
