// The process runner: starts a program found on PATH with its arguments, with standard input on
// the null device, and reports how it ended as Go-style text ("exit status 3", "signal: killed").
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "error.h"
#include "fs.h"

namespace velmora {

// Where the child's standard output and standard error go.
enum class Capture {
  kDiscard,   // both to the null device
  kStdout,    // standard output captured, standard error to the null device
  kCombined,  // both captured together, in arrival order
};

struct ProcessResult {
  bool started = false;
  bool exited = false;  // ended normally (not by a signal)
  int exitCode = -1;    // valid when exited
  std::string output;   // captured bytes
  Status status;        // ok for exit status 0; else the start error or how it ended
};

// Runs argv[0] (looked up on PATH unless it contains "/") to its end.
ProcessResult runProcess(const std::vector<std::string>& argv, Capture capture);

// PATH lookup as a shell does it; fails with `exec: "name": executable file not found in $PATH`.
Result<std::string> lookPath(const std::string& name);

// A pipe whose both ends close on exec.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
Result<Pipe> makePipe();

// Starts argv with standard input on the null device and the given descriptors as standard
// output and standard error (a descriptor of -1 means the null device).
Result<pid_t> spawnProcess(const std::vector<std::string>& argv, int stdoutFd, int stderrFd);

// Waits for `pid` and describes its end: ok, "exit status N" or "signal: NAME".
struct WaitResult {
  bool exited = false;
  int exitCode = -1;
  Status status;
};
WaitResult waitProcess(pid_t pid);

}  // namespace velmora
