#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

extern char** environ;

namespace velmora {

namespace {

constexpr size_t kReadChunk = 65536;

// Relays exactly what `fd` holds right now, without waiting for more.
void takeBuffered(int fd, const std::function<void(std::string_view)>& sink, char* buf) {
  int avail = 0;
  if (::ioctl(fd, FIONREAD, &avail) != 0) return;
  while (avail > 0) {
    ssize_t n = ::read(fd, buf, std::min(kReadChunk, size_t(avail)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sink({buf, size_t(n)});
    avail -= int(n);
  }
}

}  // namespace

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
  return errorf("%s: not found on PATH", name);
}

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return sysError("pipe", "");
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

namespace {

// The kernel's struct sigaction (the same layout on x86_64 and arm64), for rt_sigaction called
// directly: glibc's wrapper refuses its own internal signals, which the child must reset too.
struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  uint64_t mask;
};
constexpr int kLastSignal = 64;
// glibc's internal signals (thread cancellation and set*id across threads).
constexpr int kFirstInternalSignal = 32, kLastInternalSignal = 33;

#ifndef SYS_close_range
#define SYS_close_range 436  // the same number on every architecture
#endif

// Everything the child needs, prepared by the parent: the child allocates nothing.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int stdoutFd;  // -1: the null device
  int stderrFd;
  Detach detach;
  int reportFd;  // the write end of a close-on-exec pipe that takes errno if the start fails
};

// The child's code runs on a stack of its own that the address sanitizer does not know, and must
// not call into it (its no-return handling would complain about that stack on the child's
// standard error): sanitizer builds leave these functions uninstrumented.
#define VELMORA_CHILD_CODE __attribute__((no_sanitize("address", "undefined")))

// A system call as a value: the result, or minus the errno. glibc's syscall() writes errno,
// which the child shares with the suspended parent thread; nothing reads it there.
VELMORA_CHILD_CODE long sys(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
  long r = ::syscall(number, a, b, c, d);
  return r < 0 ? -long(errno) : r;
}

[[noreturn]] VELMORA_CHILD_CODE void childFails(const ChildPlan& plan, long negErr) {
  const int err = int(-negErr);
  (void)sys(SYS_write, plan.reportFd, long(&err), sizeof err);
  for (;;) (void)sys(SYS_exit, 127);
}

// Makes `target` a copy of `fd`, or the null device for a negative `fd`.
VELMORA_CHILD_CODE long redirect(int fd, int target) {
  if (fd < 0) {
    const long got = sys(SYS_openat, AT_FDCWD, long("/dev/null"), O_RDWR);
    if (got < 0) return got;
    fd = int(got);
    if (fd == target) return 0;
    const long r = sys(SYS_dup3, fd, target, 0);
    (void)sys(SYS_close, fd);
    return r < 0 ? r : 0;
  }
  // A descriptor already in its place only loses its close-on-exec flag, as posix_spawn does.
  if (fd == target) return sys(SYS_fcntl, fd, F_SETFD, 0) < 0 ? -EBADF : 0;
  const long r = sys(SYS_dup3, fd, target, 0);
  return r < 0 ? r : 0;
}

// Closes every descriptor above 2 but `keep` (itself above 2): close_range where the kernel has
// it (5.9), else each one /proc/self/fd lists, else every number below the descriptor limit.
VELMORA_CHILD_CODE void closeAbove2(int keep) {
  if ((keep == 3 || sys(SYS_close_range, 3, keep - 1, 0) == 0) &&
      sys(SYS_close_range, keep + 1, ~0u, 0) == 0) {
    return;
  }
  const long dir =
      sys(SYS_openat, AT_FDCWD, long("/proc/self/fd"), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    alignas(8) char buf[4096];
    long n;
    while ((n = sys(SYS_getdents64, dir, long(buf), sizeof buf)) > 0) {
      for (long pos = 0; pos < n;) {
        // struct linux_dirent64: inode (8 bytes), offset (8), record length (2), type (1), name.
        unsigned short reclen;
        std::memcpy(&reclen, buf + pos + 16, sizeof reclen);
        long fd = 0;
        bool number = buf[pos + 19] != '\0';
        for (const char* c = buf + pos + 19; *c != '\0' && number; ++c) {
          number = *c >= '0' && *c <= '9' && fd < (1L << 30);
          fd = fd * 10 + (*c - '0');
        }
        // /proc numbers its entries by descriptor: closing one never moves the listing.
        if (number && fd > 2 && fd != keep && fd != dir) (void)sys(SYS_close, fd);
        pos += reclen;
      }
    }
    (void)sys(SYS_close, dir);
    if (n == 0) return;
  }
  struct rlimit limit;
  long top = 1024;
  if (sys(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, long(&limit)) == 0 &&
      limit.rlim_cur != RLIM_INFINITY) {
    top = long(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
  }
  for (long fd = 3; fd < top; ++fd) {
    if (fd != keep) (void)sys(SYS_close, fd);
  }
}

// The child of spawnProcess, running on a stack of its own in the parent's memory until it
// calls exec: raw system calls only. It starts with every signal blocked. It leaves the
// installer's process group first; from then on nothing sent to that group reaches it, and
// setting SIGHUP, SIGINT and SIGTERM to ignored discards any that arrived before (the installer
// passes a stop request on to the program itself). Every disposition the installer changed is
// then back at its default (an internal one of glibc stays ignored, as posix_spawn leaves it),
// and the mask is emptied.
VELMORA_CHILD_CODE int childMain(void* arg) {
  const ChildPlan& plan = *static_cast<const ChildPlan*>(arg);
  long r = plan.detach == Detach::kSession ? sys(SYS_setsid) : sys(SYS_setpgid, 0, 0);
  if (r < 0) childFails(plan, r);

  KernelSigaction ignore{};
  ignore.handler = reinterpret_cast<void*>(SIG_IGN);
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) {
    (void)sys(SYS_rt_sigaction, sig, long(&ignore), 0, sizeof(uint64_t));
  }
  KernelSigaction dfl{};
  dfl.handler = reinterpret_cast<void*>(SIG_DFL);
  for (int sig = 1; sig <= kLastSignal; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    const bool internal = sig >= kFirstInternalSignal && sig <= kLastInternalSignal;
    const bool reset = sig == SIGHUP || sig == SIGINT || sig == SIGTERM || sig == SIGPIPE;
    if (!reset) {
      KernelSigaction old{};
      if (sys(SYS_rt_sigaction, sig, 0, long(&old), sizeof(uint64_t)) != 0) continue;
      if (old.handler == reinterpret_cast<void*>(SIG_DFL) ||
          old.handler == reinterpret_cast<void*>(SIG_IGN)) {
        continue;  // exec keeps an ignored signal ignored, as it always did
      }
    }
    // A handler of the parent's must never run here, on the parent's memory.
    (void)sys(SYS_rt_sigaction, sig, long(internal && !reset ? &ignore : &dfl), 0,
              sizeof(uint64_t));
  }
  const uint64_t empty = 0;
  (void)sys(SYS_rt_sigprocmask, SIG_SETMASK, long(&empty), 0, sizeof empty);

  if ((r = redirect(-1, STDIN_FILENO)) < 0) childFails(plan, r);
  if ((r = redirect(plan.stdoutFd, STDOUT_FILENO)) < 0) childFails(plan, r);
  if ((r = redirect(plan.stderrFd, STDERR_FILENO)) < 0) childFails(plan, r);
  // Nothing but 0-2 reaches the program: no socket, lock or log of ours, whatever its flags.
  closeAbove2(plan.reportFd);
  r = sys(SYS_execve, long(plan.path), long(plan.argv), long(plan.envp));
  childFails(plan, r);
}

constexpr size_t kChildStack = 64 * 1024;

}  // namespace

Result<pid_t> spawnProcess(const std::vector<std::string>& argv, int stdoutFd, int stderrFd,
                           Detach detach) {
  if (argv.empty()) return Error{"start: no program given"};
  const std::string& name = argv[0];
  Result<std::string> path = lookPath(name);
  if (!path) return path.error();

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Result<Pipe> report = makePipe();
  if (!report) return errorf("start %s: %v", name, report.error());
  if (report.value().write.get() <= STDERR_FILENO) {
    return errorf("start %s: %s", name, errnoText(EBADF));  // standard descriptors are missing
  }
  std::unique_ptr<char[]> stack(new char[kChildStack]);
  ChildPlan plan{path.value().c_str(),      args.data(), environ, stdoutFd, stderrFd, detach,
                 report.value().write.get()};

  // Every signal blocked (glibc's own included, hence the system call) from before the child
  // exists until it has left this process group: one sent to the group meanwhile stays pending
  // in the child, which discards it.
  uint64_t all = ~uint64_t(0), old = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old, sizeof all);
  // The child shares this memory and the parent waits (CLONE_VFORK) until it has called exec or
  // exited; the stack grows down from the end of its buffer.
  char* top = stack.get() + kChildStack;
  top -= reinterpret_cast<uintptr_t>(top) % 16;
  const pid_t pid = ::clone(childMain, top, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int cloneErr = errno;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, nullptr, sizeof old);
  report.value().write.reset();
  if (pid < 0) return errorf("start %s: %s", name, errnoText(cloneErr));

  // The pipe closes at exec; a failure before it sends its errno first. (Under an emulator that
  // runs this as a fork, the read is what waits for the child's exec.)
  int err = 0;
  ssize_t n;
  while ((n = ::read(report.value().read.get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n == ssize_t(sizeof err)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return errorf("start %s: %s", name, errnoText(err));
  }
  return pid;
}

WaitResult waitProcess(pid_t pid, std::optional<Clock::time_point> deadline) {
  int st = 0;
  // With a deadline the child is polled, at first often (most commands end within milliseconds),
  // then every 50 ms: no signal handler and no descriptor per child, on every kernel.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    pid_t got = ::waitpid(pid, &st, deadline ? WNOHANG : 0);
    if (got == pid) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return {false, -1, false, sysError("wait", std::to_string(pid))};
    }
    const Clock::time_point now = Clock::now();
    if (now >= *deadline) return {false, -1, true, errorf("wait %d: still running", pid)};
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, *deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  if (WIFEXITED(st)) {
    int code = WEXITSTATUS(st);
    if (code == 0) return {true, 0, false, {}};
    return {true, code, false, errorf("exit status %d", code)};
  }
  if (WIFSIGNALED(st)) {
    const int sig = WTERMSIG(st);
    const char* name = ::strsignal(sig);
    return {false, -1, false, errorf("killed by signal %d (%s)", sig, name ? name : "unknown")};
  }
  return {false, -1, false, errorf("wait %d: unexpected status %d", pid, st)};
}

void drainPipe(int fd, int wakeFd, const std::function<void(std::string_view)>& sink) {
  auto buf = std::make_unique<char[]>(kReadChunk);
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};  // poll skips a negative wakeFd
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) {
      takeBuffered(fd, sink, buf.get());
      return;
    }
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(fd, buf.get(), kReadChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // end of stream, or a failed read ends it silently
    sink({buf.get(), size_t(n)});
  }
}

Status PipeReader::start(UniqueFd fd, Body body) {
  stop();
  Result<Pipe> wake = makePipe();
  if (!wake) return wake.error();
  fd_ = std::move(fd);
  wakeRead_ = std::move(wake.value().read);
  wakeWrite_ = std::move(wake.value().write);
  try {
    thread_ = std::jthread(
        [body = std::move(body), fd = fd_.get(), wakeFd = wakeRead_.get()] { body(fd, wakeFd); });
  } catch (const std::system_error& e) {
    stop();
    return errorf("start thread: %s", e.code().message());
  }
  return {};
}

void PipeReader::stop() {
  wakeWrite_.reset();  // the thread sees the wake-up descriptor readable (end of file)
  if (thread_.joinable()) thread_.join();
  wakeRead_.reset();
  fd_.reset();
}

ProcessResult runProcess(const std::vector<std::string>& argv, Capture capture,
                         std::optional<Clock::duration> limit) {
  ProcessResult result;
  Pipe pipe;
  PipeReader reader;
  if (capture != Capture::kDiscard) {
    Result<Pipe> p = makePipe();
    if (!p) {
      result.status = p.error();
      return result;
    }
    pipe = std::move(p.value());
    // The reader runs before the child starts, so a child is never left without one.
    std::string& out = result.output;
    Status s = reader.start(std::move(pipe.read), [&out](int fd, int wakeFd) {
      drainPipe(fd, wakeFd, [&out](std::string_view piece) {
        out.append(piece.substr(0, kMaxCapturedOutput - std::min(out.size(), kMaxCapturedOutput)));
      });
    });
    if (!s) {
      result.status = s;
      return result;
    }
  }
  int out = capture == Capture::kDiscard ? -1 : pipe.write.get();
  int err = capture == Capture::kCombined ? pipe.write.get() : -1;
  Result<pid_t> pid = spawnProcess(argv, out, err);
  pipe.write.reset();
  if (!pid) {
    reader.stop();
    result.status = pid.error();
    return result;
  }
  result.started = true;
  std::optional<Clock::time_point> deadline;
  if (limit) deadline = Clock::now() + *limit;
  WaitResult w = waitProcess(pid.value(), deadline);
  if (w.timedOut) {
    // The whole group: what the program started in it goes too.
    ::kill(-pid.value(), SIGKILL);
    ::kill(pid.value(), SIGKILL);
    w = waitProcess(pid.value());
    w.exited = false;
    w.exitCode = -1;
    w.status = errorf("killed after %s without exiting", durationText(*limit));
  }
  reader.stop();  // takes what the pipe still holds; result.output is complete from here on
  result.exited = w.exited;
  result.exitCode = w.exitCode;
  result.status = w.status;
  return result;
}

}  // namespace velmora
