// Signals and the process's standard descriptors. A vanished console never stops a run: SIGHUP
// and SIGPIPE are ignored, and SIGINT and SIGTERM, the user's way to stop, are blocked in every
// thread and taken by a thread of their own, which acts by the phase the run is in:
//
//   kAtOnce       the run ends at once: "✗ 已中断" and exit status 128 + the signal (130 for
//                 SIGINT, 143 for SIGTERM). Nothing on the device has been changed yet.
//   kAfterStage   the stage in progress runs to its end (one line says the stop is pending); the
//                 driver then asks stopSignal() and ends the run.
//   kForward      the process group registered with forwardStopSignalsTo() (the deployment
//                 script's session, or the health check's) gets SIGTERM, whichever of the two
//                 arrived: sh ignores SIGINT in its background jobs, and a daemon the script
//                 started must stop the same way for both. The driver ends the run once the
//                 script has exited (after putting the previous engine back, see lifecycle.h).
//   kRestoring    the previous installation is being put back: nothing is passed on or ended;
//                 a request says once "⏳ 正在恢复之前的安装，请稍候..." and is otherwise ignored.
//
// Only the first SIGINT or SIGTERM decides the exit status; later ones are passed on (as SIGTERM)
// in kForward and otherwise ignored. Without startSignalHandling() (unit tests) no stop is ever
// requested and the phase calls only record what they are given.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace velmora {

enum class StopPhase { kAtOnce, kAfterStage, kForward, kRestoring };

// The last line of a stopped run.
inline constexpr std::string_view kInterruptedLine = "✗ 已中断";

// Opens each of the descriptors 0, 1 and 2 that is not open on /dev/null, so that no file the
// installer opens later takes the place of standard output. Run before anything else opens a file.
void openMissingStandardFds();

// Ignores SIGHUP and SIGPIPE, blocks SIGINT and SIGTERM in the calling thread (and so in every
// thread started after it) and starts the thread that waits for them. Call once, before any other
// thread starts.
void startSignalHandling();

void setStopPhase(StopPhase phase);

// The process group that signals are passed to in kForward (0: none). A stop requested before
// the group was registered is passed on at once.
void forwardStopSignalsTo(pid_t processGroup);

// The signal that asked the run to stop (SIGINT or SIGTERM), or 0.
int stopSignal();

// The exit status of a run stopped by `sig`.
inline int interruptedStatus(int sig) { return 128 + sig; }

}  // namespace velmora
