#include "lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace velmora {

namespace {

// The PID in the lock file, or 0. The holder writes it right after taking the lock, so an empty
// file is read again a few times first.
pid_t readHolder(int fd) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    char buf[32];
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    pid_t pid = 0;
    for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9' && pid < 100'000'000; ++i) {
      pid = pid * 10 + (buf[i] - '0');
    }
    if (n > 0 && buf[n - 1] == '\n' && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

constexpr int kLockTries = 10;
constexpr std::chrono::milliseconds kLockRetryPause{10};

}  // namespace

std::string holderText(pid_t holder) { return holder > 0 ? std::to_string(holder) : "未知"; }

Result<LockAttempt> takeRunLock(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    if (errno == ELOOP) return linkError("open " + path);
    return sysError("open", path);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return sysError("stat", path);
  if (!S_ISREG(st.st_mode)) return Error{format("open %s: not a regular file", path)};
  if (st.st_uid != ::geteuid() && ::fchown(fd.get(), ::geteuid(), ::getegid()) != 0) {
    return sysError("chown", path);
  }
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) {
    return sysError("chmod", path);
  }

  LockAttempt attempt;
  // A status query holds a shared lock for an instant: tried a few times over 100 ms before the
  // lock counts as another run's.
  for (int tries = 0; ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0;) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return sysError("flock", path);
    if (++tries < kLockTries) {
      std::this_thread::sleep_for(kLockRetryPause);
      continue;
    }
    attempt.holder = readHolder(fd.get());
    return attempt;
  }
  // Only the holder writes, so the file holds this PID alone. A failure to write it is no reason
  // to refuse the run: the lock is what keeps a second run out.
  const std::string pid = format("%d\n", ::getpid());
  if (::ftruncate(fd.get(), 0) == 0) (void)!::pwrite(fd.get(), pid.data(), pid.size(), 0);
  attempt.held = std::move(fd);
  return attempt;
}

Result<std::optional<pid_t>> probeRunLock(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<pid_t>();
    if (errno == ELOOP) return Error(format("open %s: is a symbolic link", path), errnoCode(ELOOP));
    return sysError("open", path);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return sysError("stat", path);
  if (!S_ISREG(st.st_mode)) return Error{format("open %s: not a regular file", path)};
  while (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return sysError("flock", path);
    return std::optional<pid_t>(readHolder(fd.get()));
  }
  return std::optional<pid_t>();  // closing the descriptor releases the shared lock
}

}  // namespace velmora
