#include "process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace velmora {

Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "";
  for (std::string_view dir : split(path, ':')) {
    std::string candidate = joinPath(dir.empty() ? "." : dir, name);
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
      return candidate;
    }
  }
  return errorf("exec: \"%s\": executable file not found in $PATH", name);
}

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return sysError("pipe", "", errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

namespace {

// posix_spawn attributes: default SIGPIPE (the installer itself ignores it) and an empty mask.
class SpawnAttr {
 public:
  SpawnAttr() {
    posix_spawnattr_init(&attr_);
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr_, &def);
    sigset_t mask;
    sigemptyset(&mask);
    posix_spawnattr_setsigmask(&attr_, &mask);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  posix_spawn_file_actions_t* get() { return &fa_; }
  void target(int fd, int target) {
    if (fd < 0) {
      posix_spawn_file_actions_addopen(&fa_, target, "/dev/null", O_RDWR, 0);
    } else {
      posix_spawn_file_actions_adddup2(&fa_, fd, target);
    }
  }

 private:
  posix_spawn_file_actions_t fa_;
};

std::string signalName(int sig) {
  const char* s = ::strsignal(sig);
  std::string name = s ? s : "signal " + std::to_string(sig);
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = char(name[0] - 'A' + 'a');
  return name;
}

}  // namespace

Result<pid_t> spawnProcess(const std::vector<std::string>& argv, int stdoutFd, int stderrFd) {
  if (argv.empty()) return Error{"exec: no command"};
  Result<std::string> path = lookPath(argv[0]);
  if (!path) return path.error();
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  FileActions fa;
  fa.target(-1, STDIN_FILENO);
  fa.target(stdoutFd, STDOUT_FILENO);
  fa.target(stderrFd, STDERR_FILENO);
  SpawnAttr attr;
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.value().c_str(), fa.get(), attr.get(), args.data(), environ);
  if (rc != 0) return errorf("fork/exec %s: %s", path.value(), errnoText(rc));
  return pid;
}

WaitResult waitProcess(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return {false, -1, sysError("wait", std::to_string(pid))};
  }
  if (WIFEXITED(st)) {
    int code = WEXITSTATUS(st);
    if (code == 0) return {true, 0, {}};
    return {true, code, errorf("exit status %d", code)};
  }
  if (WIFSIGNALED(st)) return {false, -1, errorf("signal: %s", signalName(WTERMSIG(st)))};
  return {false, -1, Error{"wait: unexpected status"}};
}

ProcessResult runProcess(const std::vector<std::string>& argv, Capture capture) {
  ProcessResult result;
  Pipe pipe;
  if (capture != Capture::kDiscard) {
    Result<Pipe> p = makePipe();
    if (!p) {
      result.status = p.error();
      return result;
    }
    pipe = std::move(p.value());
  }
  int out = capture == Capture::kDiscard ? -1 : pipe.write.get();
  int err = capture == Capture::kCombined ? pipe.write.get() : -1;
  Result<pid_t> pid = spawnProcess(argv, out, err);
  pipe.write.reset();
  if (!pid) {
    result.status = pid.error();
    return result;
  }
  result.started = true;
  if (pipe.read.valid()) {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(pipe.read.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      result.output.append(buf, size_t(n));
    }
  }
  WaitResult w = waitProcess(pid.value());
  result.exited = w.exited;
  result.exitCode = w.exitCode;
  result.status = w.status;
  return result;
}

}  // namespace velmora
