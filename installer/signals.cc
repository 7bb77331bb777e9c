#include "signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <thread>

#include "console.h"

namespace velmora {

namespace {

struct StopState {
  std::mutex mu;
  StopPhase phase = StopPhase::kAtOnce;
  pid_t forwardTo = 0;
  int signal = 0;
  bool announced = false;
  bool restoringAnnounced = false;
};

StopState& state() {
  static StopState s;
  return s;
}

// A stop request reaches the whole group as SIGTERM: the script and what it left running in the
// background, where SIGINT would be ignored.
void passOn(pid_t group) {
  if (group > 0) ::kill(-group, SIGTERM);
}

// What one SIGINT or SIGTERM does, by the phase of the run.
void onStopSignal(int sig) {
  StopState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.signal == 0) s.signal = sig;
  switch (s.phase) {
    case StopPhase::kAtOnce:
      // Holding the lock, so the driver cannot move on to a stage that changes the device.
      printLine(kInterruptedLine);
      ::_exit(interruptedStatus(s.signal));
    case StopPhase::kAfterStage:
      if (!s.announced) {
        s.announced = true;
        printLine("⚠ 收到中断信号，当前阶段完成后停止安装");
      }
      return;
    case StopPhase::kForward:
      passOn(s.forwardTo);
      return;
    case StopPhase::kRestoring:
      if (!s.restoringAnnounced) {
        s.restoringAnnounced = true;
        printLine("⏳ 正在恢复之前的安装，请稍候...");
      }
      return;
  }
}

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void openMissingStandardFds() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is `fd` itself, as those below it are open by now.
    int got = ::open("/dev/null", O_RDWR);
    if (got >= 0 && got != fd) {
      ::dup2(got, fd);
      ::close(got);
    }
  }
}

void startSignalHandling() {
  std::signal(SIGHUP, SIG_IGN);
  // A closed console or socket must surface as a write error, not end the installer.
  std::signal(SIGPIPE, SIG_IGN);
  const sigset_t set = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    for (;;) {
      int sig = 0;
      if (::sigwait(&set, &sig) == 0) onStopSignal(sig);
    }
  }).detach();
}

void setStopPhase(StopPhase phase) {
  std::lock_guard<std::mutex> lock(state().mu);
  state().phase = phase;
}

void forwardStopSignalsTo(pid_t processGroup) {
  StopState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.forwardTo = processGroup;
  if (s.phase == StopPhase::kForward && s.signal != 0) passOn(processGroup);
}

int stopSignal() {
  std::lock_guard<std::mutex> lock(state().mu);
  return state().signal;
}

}  // namespace velmora
