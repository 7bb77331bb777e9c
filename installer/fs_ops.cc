#include "fs_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "text.h"

namespace velmora {

namespace {

constexpr size_t kCopyChunk = 1 << 20;
#ifndef RENAME_EXCHANGE
constexpr unsigned kRenameExchange = 2;
#else
constexpr unsigned kRenameExchange = RENAME_EXCHANGE;
#endif

}  // namespace

Status copyData(int from, int to, const std::string& path, CopyState& cs) {
  while (!cs.noCopyRange) {
    ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, kCopyChunk, 0);
    if (n == 0) return {};
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP ||
        errno == EPERM) {
      cs.noCopyRange = errno == ENOSYS;
      // Nothing was copied by a call that failed; what earlier calls copied stays, and the
      // offsets of both descriptors say where to go on.
      break;
    }
    return sysError("copy", path);
  }
  if (!cs.buf) cs.buf.reset(new char[kCopyChunk]);
  for (;;) {
    ssize_t n = ::read(from, cs.buf.get(), kCopyChunk);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("read", path);
    }
    if (Status s = writeAll(to, {cs.buf.get(), size_t(n)}, path); !s) return s;
  }
}

// The security.* extended attributes of `from` given to `to`. A file system without extended
// attributes has none to copy.
static Status copySecurityXattrs(int from, int to, const std::string& path) {
  char names[4096];
  ssize_t len = ::flistxattr(from, names, sizeof names);
  if (len < 0) {
    if (errno == ENOTSUP || errno == ENODATA) return {};
    if (errno == ERANGE) return Error(format("listxattr %s: too many attributes", path));
    return sysError("listxattr", path);
  }
  for (ssize_t at = 0; at < len;) {
    const char* name = names + at;
    at += ssize_t(std::strlen(name)) + 1;
    if (std::strncmp(name, "security.", 9) != 0) continue;
    char value[4096];
    ssize_t vlen = ::fgetxattr(from, name, value, sizeof value);
    if (vlen < 0) {
      if (errno == ENODATA) continue;
      return sysError("getxattr", path);
    }
    if (::fsetxattr(to, name, value, size_t(vlen), 0) != 0 && errno != ENOTSUP) {
      return sysError(format("setxattr %s", name), path);
    }
  }
  return {};
}

// Owner, mode, security attributes and times of `st` given to the open `fd` (owner first: a
// change of owner clears set-ID bits and file capabilities, which the mode and the attributes
// then restore).
Status copyMetadata(int fromFd, int fd, const struct stat& st, const std::string& path) {
  if (::fchown(fd, st.st_uid, st.st_gid) != 0) return sysError("chown", path);
  if (::fchmod(fd, st.st_mode & 07777) != 0) return sysError("chmod", path);
  if (Status s = copySecurityXattrs(fromFd, fd, path); !s) return s;
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(fd, times) != 0) return sysError("utimens", path);
  return {};
}

bool exchangeAt(int fromDir, const std::string& from, int toDir, const std::string& to) {
  // Through the raw system call: older C libraries lack the wrapper.
  return ::syscall(SYS_renameat2, fromDir, from.c_str(), toDir, to.c_str(), kRenameExchange) == 0;
}

bool exchangeMissing(int err) { return err == ENOSYS || err == EINVAL; }

Result<UniqueFd> privateDirAt(int dirFd, const std::string& name, const std::string& path) {
  if (::mkdirat(dirFd, name.c_str(), 0700) != 0 && errno != EEXIST) return sysError("mkdir", path);
  UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = errno;
    struct stat st;
    if ((err == ELOOP || err == ENOTDIR) &&
        ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return Error(format("open %s: %s", path, kindText(st.st_mode)), errnoCode(err));
    }
    return sysError("open", path, err);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return sysError("stat", path);
  if (st.st_uid != ::geteuid() && ::fchown(fd.get(), ::geteuid(), ::getegid()) != 0) {
    return sysError("chown", path);
  }
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    return sysError("chmod", path);
  }
  return fd;
}

}  // namespace velmora
