// The process runner: starts a program found on PATH with its arguments, with standard input on
// the null device, and reports how it ended ("exit status 3", "killed by signal 9 (Killed)").
// Output is read on a thread of its own while the program runs; once the program has exited,
// what its pipes hold at that moment is taken and the reading ends, so a background process that
// inherited the pipes never holds up the installer.
//
// Every program starts with descriptors 0-2 only (all others are closed in the child, whatever
// their close-on-exec flag), an empty signal mask, SIGHUP, SIGINT, SIGTERM and SIGPIPE at their
// defaults, and in a process group of its own, or a session of its own when asked: signals the
// console sends to the installer's group (a hang-up, Ctrl-C) never reach it. The child leaves the
// installer's group before anything else, and discards a hang-up or stop request that reached it
// before then (the installer passes a stop request on itself), so none sent while a program
// starts kills it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config.h"
#include "error.h"
#include "fs.h"

namespace velmora {

// Where the child's standard output and standard error go.
enum class Capture {
  kDiscard,   // both to the null device
  kStdout,    // standard output captured, standard error to the null device
  kCombined,  // both captured together, in arrival order
};

// Captured output beyond this many bytes is read and dropped.
inline constexpr size_t kMaxCapturedOutput = size_t(1) << 20;

struct ProcessResult {
  bool started = false;
  bool exited = false;  // ended normally (not by a signal)
  int exitCode = -1;    // valid when exited
  std::string output;   // captured bytes, at most kMaxCapturedOutput
  Status status;        // ok for exit status 0; else the start error or how it ended
};

// Runs argv[0] (looked up on PATH unless it contains "/") until it exits, then takes the output
// its pipe holds. With a `limit`, a program still running when it passes is killed with its
// process group (SIGKILL) and the result says so ("killed after 60 s without exiting").
ProcessResult runProcess(const std::vector<std::string>& argv, Capture capture,
                         std::optional<Clock::duration> limit = std::nullopt);

// PATH lookup as a shell does it; fails with "NAME: not found on PATH".
Result<std::string> lookPath(const std::string& name);

// A pipe whose both ends close on exec.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
Result<Pipe> makePipe();

// Where a started program lives: a process group of its own (its id is the program's pid), or a
// session of its own, which also leaves the installer's controlling terminal behind.
enum class Detach { kProcessGroup, kSession };

// Starts argv with standard input on the null device and the given descriptors as standard
// output and standard error (a descriptor of -1 means the null device). Fails with
// "NAME: not found on PATH" or "start NAME: reason".
Result<pid_t> spawnProcess(const std::vector<std::string>& argv, int stdoutFd, int stderrFd,
                           Detach detach = Detach::kProcessGroup);

// Waits for `pid` and describes its end: ok, "exit status N" or "killed by signal N (Name)".
// With a deadline, returns with `timedOut` set once it passes and the process still runs (it is
// not reaped then).
struct WaitResult {
  bool exited = false;
  int exitCode = -1;
  bool timedOut = false;
  Status status;
};
WaitResult waitProcess(pid_t pid, std::optional<Clock::time_point> deadline = std::nullopt);

// Reads `fd` in large pieces, handing each to `sink`, until the end of the stream or a read
// error. Once `wakeFd` becomes readable (a negative one never does), it takes what `fd` holds at
// that moment and returns without waiting for more.
void drainPipe(int fd, int wakeFd, const std::function<void(std::string_view)>& sink);

// One thread that reads one pipe. stop(), which the destructor also runs, wakes the thread,
// joins it and closes the read end, so no path leaves the thread running.
class PipeReader {
 public:
  using Body = std::function<void(int fd, int wakeFd)>;

  PipeReader() = default;
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader() { stop(); }

  // Takes the read end `fd` and runs body(fd, wakeFd) on a new thread; the body is expected to
  // return promptly once wakeFd is readable (drainPipe does).
  Status start(UniqueFd fd, Body body);
  void stop();

 private:
  UniqueFd fd_;
  UniqueFd wakeRead_;
  UniqueFd wakeWrite_;
  std::jthread thread_;
};

}  // namespace velmora
