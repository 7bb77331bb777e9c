#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

extern char** environ;

namespace velmora {

namespace {

constexpr size_t kReadChunk = 65536;

// posix_spawn attributes and file actions, each destroyed only if its init succeeded.
class SpawnAttr {
 public:
  SpawnAttr() = default;
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  ~SpawnAttr() {
    if (live_) posix_spawnattr_destroy(&attr_);
  }
  int init() {
    int rc = posix_spawnattr_init(&attr_);
    live_ = rc == 0;
    return rc;
  }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool live_ = false;
};

class FileActions {
 public:
  FileActions() = default;
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() {
    if (live_) posix_spawn_file_actions_destroy(&fa_);
  }
  int init() {
    int rc = posix_spawn_file_actions_init(&fa_);
    live_ = rc == 0;
    return rc;
  }
  posix_spawn_file_actions_t* get() { return &fa_; }
  // Makes `target` in the child a copy of `fd`, or the null device for a negative `fd`.
  int redirect(int fd, int target) {
    if (fd < 0) return posix_spawn_file_actions_addopen(&fa_, target, "/dev/null", O_RDWR, 0);
    return posix_spawn_file_actions_adddup2(&fa_, fd, target);
  }

 private:
  posix_spawn_file_actions_t fa_;
  bool live_ = false;
};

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

std::string limitText(Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return format("%d s", ms / 1000);
  return format("%d ms", ms);
}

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

Result<pid_t> spawnProcess(const std::vector<std::string>& argv, int stdoutFd, int stderrFd,
                           Detach detach) {
  if (argv.empty()) return Error{"start: no program given"};
  const std::string& name = argv[0];
  Result<std::string> path = lookPath(name);
  if (!path) return path.error();
  auto failed = [&](std::string_view call, int rc) {
    return errorf("start %s: %s: %s", name, call, errnoText(rc));
  };

  FileActions fa;
  if (int rc = fa.init()) return failed("posix_spawn_file_actions_init", rc);
  if (int rc = fa.redirect(-1, STDIN_FILENO)) return failed("posix_spawn_file_actions", rc);
  if (int rc = fa.redirect(stdoutFd, STDOUT_FILENO)) return failed("posix_spawn_file_actions", rc);
  if (int rc = fa.redirect(stderrFd, STDERR_FILENO)) return failed("posix_spawn_file_actions", rc);
  // Nothing but 0-2 reaches the program: no socket, lock or log of ours, whatever its flags.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(fa.get(), STDERR_FILENO + 1)) {
    return failed("posix_spawn_file_actions_addclosefrom_np", rc);
  }

  // The installer ignores SIGHUP and SIGPIPE and takes SIGINT and SIGTERM on a thread of its own;
  // its children get all four back at their defaults, and an empty signal mask.
  SpawnAttr attr;
  if (int rc = attr.init()) return failed("posix_spawnattr_init", rc);
  sigset_t def;
  sigemptyset(&def);
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE}) sigaddset(&def, sig);
  if (int rc = posix_spawnattr_setsigdefault(attr.get(), &def)) {
    return failed("posix_spawnattr_setsigdefault", rc);
  }
  sigset_t mask;
  sigemptyset(&mask);
  if (int rc = posix_spawnattr_setsigmask(attr.get(), &mask)) {
    return failed("posix_spawnattr_setsigmask", rc);
  }
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (detach == Detach::kSession) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    flags |= POSIX_SPAWN_SETPGROUP;  // process group 0: a new one, named by the child's pid
    if (int rc = posix_spawnattr_setpgroup(attr.get(), 0)) {
      return failed("posix_spawnattr_setpgroup", rc);
    }
  }
  if (int rc = posix_spawnattr_setflags(attr.get(), flags)) {
    return failed("posix_spawnattr_setflags", rc);
  }

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.value().c_str(), fa.get(), attr.get(), args.data(), environ);
  if (rc != 0) return errorf("start %s: %s", name, errnoText(rc));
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
    w.status = errorf("killed after %s without exiting", limitText(*limit));
  }
  reader.stop();  // takes what the pipe still holds; result.output is complete from here on
  result.exited = w.exited;
  result.exitCode = w.exitCode;
  result.status = w.status;
  return result;
}

}  // namespace velmora
