/*
 * Opens each path below a held directory one component at a time, so a symbolic link or a swapped
 * directory stops the operation instead of being passed. walkBelow is the core walk; reachDir
 * first tries one openat2 and falls back to it, and mkdirAll, checkNoSymlinkBelow and
 * openPrivateDir build on it. emptyDirAt and walkTree go down through held descriptors guarded by
 * a MountFence made on the top directory. emptyDirAt keeps one descriptor and climbs back through
 * "..", while walkTree recurses with one per level. The rest are retrying read and write loops and
 * opens that refuse links and non-regular files.
 */
#include "fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "mounts.h"

namespace velmora {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  for (std::string_view seg : split(path, '/')) {
    if (seg.empty() || seg == ".") continue;
    // A ".." drops the last kept name; with none left it is kept in a relative path and dropped at
    // the root. So "a/../../b" gives "../b" and "/../x" gives "/x".
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  // Both empty gives "", not "", while a single non-empty side is only cleaned. Cleaning after
  // joining lets b's ".." climb out of a, so ("/x/y", "../z") gives "/x/z".
  if (a.empty()) return b.empty() ? "" : cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string s(a);
  s.push_back('/');
  s.append(b);
  return cleanPath(s);
}

std::string joinPath(std::string_view a, std::string_view b, std::string_view c) {
  return joinPath(joinPath(a, b), c);
}

Result<Walk> walkBelow(int at, const std::string& atPath, std::string_view rel,
                       const WalkOptions& options) {
  Walk walk;
  // O_NOFOLLOW with O_DIRECTORY makes each openat fail on a link (ELOOP) or on a non-directory
  // (ENOTDIR) instead of passing it; the fstatat below tells the two apart.
  const int flags =
      options.openFlags | O_DIRECTORY | O_CLOEXEC | (options.followLinks ? 0 : O_NOFOLLOW);
  const std::string_view op = options.create ? "mkdir" : "open";
  std::string path = cleanPath(atPath);
  for (std::string_view part : split(rel, '/')) {
    if (part.empty() || part == ".") continue;
    // Without following links, a ".." could climb above `at`, so it ends the walk before any
    // system call.
    if (part == ".." && !options.followLinks) {
      return Error{format("%s: not inside %s", joinPath(atPath, rel), path)};
    }
    const std::string name(part);
    // Appended, not joined: the cost stays linear in the path's length.
    if (path == ".") {
      path.clear();
    } else if (path != "/") {
      path.push_back('/');
    }
    path.append(part);
    const int from = walk.dir.valid() ? walk.dir.get() : at;
    UniqueFd next(::openat(from, name.c_str(), flags));
    bool made = false, existed = false;
    // After mkdirat, EEXIST means something has that name after all: one made meanwhile, or a link
    // to nowhere. The open is tried once more, and its failure is handled below.
    if (!next.valid() && errno == ENOENT && options.create) {
      made = ::mkdirat(from, name.c_str(), options.mode) == 0;
      if (!made && errno != EEXIST) return sysError(op, path);
      existed = !made;
      next.reset(::openat(from, name.c_str(), flags));
    }
    if (!next.valid()) {
      int err = errno;
      if (err == ENOENT && !options.create) {
        walk.end = WalkEnd::kMissing;
        walk.path = std::move(path);
        return walk;
      }
      // What blocks the way is the name that exists, even a link to nowhere.
      if (err == ENOENT && existed) err = EEXIST;
      // An ELOOP or ENOTDIR failure is looked at without following. A link ends the walk as kLink,
      // and a non-directory ends it as kNotDir when nothing is being created. Anything else, a
      // failed fstatat included, is reported as ENOTDIR.
      if (!options.followLinks && (err == ELOOP || err == ENOTDIR)) {
        struct stat st;
        if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
          if (S_ISLNK(st.st_mode)) {
            walk.end = WalkEnd::kLink;
            walk.path = std::move(path);
            return walk;
          }
          if (!options.create) {
            walk.end = WalkEnd::kNotDir;
            walk.path = std::move(path);
            return walk;
          }
        }
        err = ENOTDIR;
      }
      return sysError(op, path, err);
    }
    // Moving the held directory into `parent` closes the former parent, so only the directory
    // reached and its parent stay open from one step to the next.
    walk.parent = std::move(walk.dir);
    walk.dir = std::move(next);
    walk.name = name;
  }
  walk.path = std::move(path);
  return walk;
}

Result<Walk> reachDir(int at, const std::string& atPath, std::string_view rel, int openFlags) {
#ifdef SYS_openat2
  // One call for the whole way; anything it cannot pass (or a kernel without it) goes through
  // the walk, which says what stands there.
  const std::string clean = cleanPath(rel);
  // cleanPath never returns "", so clean[0] exists. Absolute paths and those starting with ".."
  // are left to the walk.
  if (!clean.starts_with("..") && clean[0] != '/') {
    struct open_how how {};
    how.flags = uint64_t(openFlags | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    // No component may be a symbolic link, no /proc magic link is followed, and resolution may not
    // leave `at`. Any failure, ENOSYS on an older kernel included, falls through to the walk.
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
    const long fd = ::syscall(SYS_openat2, at, clean.c_str(), &how, sizeof how);
    if (fd >= 0) {
      Walk walk;
      walk.dir.reset(int(fd));
      const size_t slash = clean.rfind('/');
      walk.name = clean == "." ? "" : clean.substr(slash == std::string::npos ? 0 : slash + 1);
      walk.path = joinPath(atPath, clean == "." ? "" : clean);
      if (clean != ".") {
        // The parent is reached through ".." of the directory just opened, so it is the one that
        // actually holds it.
        walk.parent.reset(::openat(int(fd), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!walk.parent.valid()) return sysError("open", walk.path + "/..");
      } else {
        // For ".", openat2 reopened `at` itself; dropping it leaves `dir` invalid, as walkBelow
        // does when it enters nothing.
        walk.dir.reset();
      }
      return walk;
    }
  }
#endif
  return walkBelow(at, atPath, rel, {.openFlags = openFlags});
}

std::string_view kindText(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFLNK:
      return "is a symbolic link";
    case S_IFREG:
      return "is a regular file";
    default:
      return "is not a directory";
  }
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status flushDirFd(int fd, const std::string& dir) {
  if (::syncfs(fd) != 0) return sysError("syncfs", dir);
  return {};
}

Status flushDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return sysError("open", dir);
  return flushDirFd(fd.get(), dir);
}

Status mkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return sysError("mkdir", path, ENOTDIR);
  }
  const std::string clean = cleanPath(path);
  // cleanPath never returns "", so clean[0] exists. The walk starts from an O_PATH descriptor of
  // "/" or of the working directory, and the leading "/" is cut because that descriptor stands for
  // it.
  const bool rooted = clean[0] == '/';
  const std::string start = rooted ? "/" : "";
  UniqueFd dir(::open(rooted ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return sysError("open", rooted ? "/" : ".");
  // ".." stays in a cleaned relative path only at its start, where following it is right.
  Result<Walk> walk = walkBelow(dir.get(), start, std::string_view(clean).substr(rooted ? 1 : 0),
                                {.create = true, .mode = mode, .followLinks = true});
  return walk.status();
}

Status checkNoSymlinkBelow(const std::string& root, const std::string& path) {
  const std::string base = cleanPath(root), clean = cleanPath(path);
  std::string_view rest;
  if (clean == base) {
    return {};
  } else if (base == "/" && clean[0] == '/') {
    rest = std::string_view(clean).substr(1);
  } else if (clean.size() > base.size() && clean.starts_with(base) && clean[base.size()] == '/') {
    rest = std::string_view(clean).substr(base.size() + 1);
  } else {
    return Error{format("%s: not inside %s", clean, base)};
  }
  UniqueFd dir(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return errno == ENOENT ? Status() : Status(sysError("open", base));
  // A component that does not exist, or is not a directory, has nothing below it.
  Result<Walk> walk = walkBelow(dir.get(), base, rest);
  if (!walk) return walk.error();
  // kMissing and kNotDir end the walk without error and pass; only kLink fails.
  if (walk.value().end == WalkEnd::kLink) return linkError(clean, walk.value().path);
  return {};
}

PathState pathState(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return PathState::kExists;
  return errno == ENOENT ? PathState::kAbsent : PathState::kUnknown;
}

Result<std::vector<DirEntry>> readDirSorted(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return sysError("open", path);
  return readDirSorted(fd.get(), path);
}

Result<std::vector<DirEntry>> readDirSorted(int dirFd, const std::string& path) {
  UniqueFd fd(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));  // own offset, own close
  if (!fd.valid()) return sysError("open", path);
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return sysError("open", path);
  // If fdopendir fails, `fd` still owns and closes the descriptor; it is handed over only after
  // success.
  fd.release();  // owned by dir now
  std::vector<DirEntry> entries;
  int err = 0;
  for (;;) {
    // A null result from readdir means either the end or an error, and only a cleared-then-set
    // errno tells them apart.
    errno = 0;
    dirent* d = ::readdir(dir);
    if (d == nullptr) {
      err = errno;
      break;
    }
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = d->d_type == DT_DIR;
    // Some file systems give DT_UNKNOWN, so the entry itself is then stat'ed without following a
    // link.
    if (d->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir =
          ::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(name), isDir});
  }
  ::closedir(dir);
  if (err != 0) return sysError("readdirent", path, err);
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& x, const DirEntry& y) { return x.name < y.name; });
  return entries;
}

namespace {

// The next entry of the open directory `dir` other than "." and "..", or nullptr at its end
// (errno set on a read error).
dirent* nextEntry(DIR* dir) {
  for (;;) {
    errno = 0;
    dirent* d = ::readdir(dir);
    if (d == nullptr) return nullptr;
    if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) return d;
  }
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// A listing of the directory `fd`, with its own descriptor (the caller's keeps its offset).
Result<DirPtr> listDir(int fd, const std::string& path) {
  UniqueFd own(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own.valid()) return sysError("open", path);
  DIR* dir = ::fdopendir(own.get());
  if (dir == nullptr) return sysError("open", path);
  // The DIR owns the reopened descriptor only once fdopendir succeeds; before that, `own` closes
  // it.
  own.release();
  return DirPtr(dir);
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

Status emptyDirAt(int dirFd, const std::string& path) {
  // The directories entered below `dirFd`, innermost last: each one's identity and name.
  struct Level {
    struct stat st;
    std::string name, parentPath;
  };
  std::vector<Level> levels;
  // A descriptor of its own lets `cur` be replaced as the walk moves, while the caller's `dirFd`
  // stays open and untouched.
  UniqueFd cur(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cur.valid()) return sysError("open", path);
  struct stat top;
  if (::fstat(cur.get(), &top) != 0) return sysError("stat", path);
  std::string curPath = path;
  const MountFence fence(cur.get(), cleanPath(path));
  for (;;) {
    // Each pass lists the current directory from its start; entries already removed are simply no
    // longer there.
    Result<DirPtr> dir = listDir(cur.get(), curPath);
    if (!dir) return dir.error();
    bool descended = false;
    while (dirent* d = nextEntry(dir.value().get())) {
      const std::string entry = joinPath(curPath, d->d_name);
      // Anything known not to be a directory is unlinked, and ENOENT means it is already gone.
      if (d->d_type != DT_DIR && d->d_type != DT_UNKNOWN) {
        if (::unlinkat(cur.get(), d->d_name, 0) != 0 && errno != ENOENT) {
          return sysError("unlinkat", entry);
        }
        continue;
      }
      // rmdir comes first, so an empty directory goes at once without being entered. ENOTDIR comes
      // back when a DT_UNKNOWN entry was not a directory, which is then unlinked.
      if (::unlinkat(cur.get(), d->d_name, AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
      if (errno == ENOTDIR) {
        if (::unlinkat(cur.get(), d->d_name, 0) != 0 && errno != ENOENT) {
          return sysError("unlinkat", entry);
        }
        continue;
      }
      if (errno == EBUSY) {  // an empty mount point
        return errorf(errnoCode(EXDEV), "remove %s: another file system is mounted there", entry);
      }
      // ENOTEMPTY and EEXIST both mean a directory that still holds something.
      if (errno != ENOTEMPTY && errno != EEXIST) return sysError("unlinkat", entry);
      // A directory with something in it: go down into it (never through a link).
      UniqueFd child(
          ::openat(cur.get(), d->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child.valid()) return sysError("open", entry);
      struct stat childSt;
      if (::fstat(child.get(), &childSt) != 0) return sysError("stat", entry);
      if (fence.crosses(cur.get(), d->d_name, childSt, entry)) {
        return errorf(errnoCode(EXDEV), "remove %s: another file system is mounted there", entry);
      }
      Level level;
      // The current directory's identity is recorded so the climb back can check that ".." leads
      // to it.
      if (::fstat(cur.get(), &level.st) != 0) return sysError("stat", curPath);
      level.name = d->d_name;
      level.parentPath = curPath;
      levels.push_back(std::move(level));
      cur = std::move(child);
      curPath = entry;
      descended = true;
      // The listing is dropped here, and the parent is listed anew after the climb back. For
      // example, with a top holding a/ with file f: a is not empty, so the walk enters it, unlinks
      // f, climbs back, removes a and lists the top again.
      break;
    }
    if (descended) continue;
    if (errno != 0) return sysError("readdirent", curPath);
    // Back at the top with nothing left: only its contents were removed, and the directory itself
    // stays.
    if (levels.empty()) return {};
    // This directory is empty now: climb back to its parent, which must be the one we left, and
    // remove it there.
    Level up = std::move(levels.back());
    levels.pop_back();
    struct stat self;
    if (::fstat(cur.get(), &self) != 0) return sysError("stat", curPath);
    UniqueFd parent(::openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat parentSt, entrySt;
    // The climb is refused unless ".." is the directory recorded on the way down and its entry
    // `name` is still this very directory.
    if (!parent.valid() || ::fstat(parent.get(), &parentSt) != 0 || !sameFile(parentSt, up.st) ||
        ::fstatat(parent.get(), up.name.c_str(), &entrySt, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameFile(entrySt, self)) {
      return Error{format("remove %s: the directory was moved during the removal", curPath)};
    }
    if (::unlinkat(parent.get(), up.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return sysError("unlinkat", curPath);
    }
    // The parent becomes current and is relisted from its start.
    cur = std::move(parent);
    curPath = std::move(up.parentPath);
  }
}

namespace {

Status walkLevel(int dirFd, const std::string& path, const MountFence& fence, size_t depth,
                 const TreeVisitor& visitor) {
  // Each level holds its own descriptor while its children are walked, so recursion depth and open
  // descriptors grow with the tree's depth.
  Result<std::vector<DirEntry>> entries = readDirSorted(dirFd, path);
  if (!entries) return entries.error();
  for (const DirEntry& e : entries.value()) {
    const std::string entryPath = joinPath(path, e.name);
    struct stat st;
    // fstatat does not follow, so a link is shown to the visitor as a link and never entered.
    if (::fstatat(dirFd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since the listing
      return sysError("lstat", entryPath);
    }
    const bool isDir = S_ISDIR(st.st_mode);
    const TreeEntry entry{dirFd,     e.name,
                          entryPath, st,
                          depth,     isDir && fence.crosses(dirFd, e.name.c_str(), st, entryPath)};
    Result<TreeStep> step = visitor.enter(entry);
    if (!step) return step.error();
    // The walk enters only a directory on the same mount for which the visitor chose kDescend.
    if (!isDir || entry.otherDevice || step.value() != TreeStep::kDescend) continue;
    UniqueFd child(
        ::openat(dirFd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child.valid()) return sysError("open", entryPath);
    struct stat held;
    if (::fstat(child.get(), &held) != 0) return sysError("stat", entryPath);
    // Device and inode must match those stat'ed before `enter`, so a directory swapped between
    // that stat and this open is caught.
    if (!sameFile(held, st)) {
      return Error{format("walk %s: the directory was replaced during the walk", entryPath)};
    }
    if (Status s = walkLevel(child.get(), entryPath, fence, depth + 1, visitor); !s) return s;
    if (visitor.leave) {
      if (Status s = visitor.leave(entry, child.get()); !s) return s;
    }
  }
  return {};
}

}  // namespace

Status walkTree(int dirFd, const std::string& path, const TreeVisitor& visitor) {
  struct stat top;
  if (::fstat(dirFd, &top) != 0) return sysError("stat", path);
  const MountFence fence(dirFd, cleanPath(path));
  return walkLevel(dirFd, path, fence, 0, visitor);
}

Status removeAll(const std::string& path) {
  struct stat st;
  // lstat means a link at `path` is removed itself, never what it points to; a missing path is
  // success.
  if (::lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? Status() : Status(sysError("unlinkat", path));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sysError("unlinkat", path);
    return {};
  }
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return sysError("open", path);
  // The contents go through the held descriptor, and then the now empty directory is removed by
  // name.
  if (Status s = emptyDirAt(dir.get(), path); !s) return s;
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return sysError("unlinkat", path);
  return {};
}

Result<HeldDir> openPrivateDir(const std::string& root, std::string_view rel, mode_t mode) {
  HeldDir held;
  const std::string base = cleanPath(root);
  // The root is opened following links, since `root` itself may be one; only the components of
  // `rel` go through the no-link walk.
  UniqueFd rootFd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd.valid()) return sysError("open", base);
  const std::string full = joinPath(root, rel);
  // O_RDONLY rather than O_PATH, because fchown, fchmod and the emptying below all work through
  // this descriptor.
  Result<Walk> walk =
      walkBelow(rootFd.get(), base, rel, {.create = true, .mode = mode, .openFlags = O_RDONLY});
  if (!walk) return walk.error();
  if (walk.value().end == WalkEnd::kLink) return linkError(full, walk.value().path);
  if (!walk.value().dir.valid()) return Error{format("%s: no directory below %s", full, root)};
  held.fd = std::move(walk.value().dir);
  // With a single component, the walk's parent is invalid and the root itself is the parent kept.
  held.parentFd = walk.value().parent.valid() ? std::move(walk.value().parent) : std::move(rootFd);
  held.name = std::move(walk.value().name);
  held.path = std::move(walk.value().path);

  // Nobody but us may add to it from here on; only then is it emptied of what others put there.
  struct stat st;
  if (::fstat(held.fd.get(), &st) != 0) return sysError("stat", held.path);
  // All bits of 07777 are compared with `mode`, so a directory just created under a umask that
  // cleared some of them is taken over too. A directory that already fits keeps its contents.
  if (st.st_uid != ::geteuid() || (st.st_mode & 07777) != mode) {
    if (::fchown(held.fd.get(), ::geteuid(), ::getegid()) != 0) return sysError("chown", held.path);
    if (::fchmod(held.fd.get(), mode) != 0) return sysError("chmod", held.path);
    if (Status s = emptyDirAt(held.fd.get(), held.path); !s) return s.error();
  }
  return held;
}

Status removeHeldDir(const HeldDir& dir) {
  if (Status s = emptyDirAt(dir.fd.get(), dir.path); !s) return s;
  struct stat self, named;
  if (::fstat(dir.fd.get(), &self) != 0) return sysError("stat", dir.path);
  if (::fstatat(dir.parentFd.get(), dir.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !sameFile(self, named)) {
    return {};  // the name was taken by something else: not ours to remove
  }
  if (::unlinkat(dir.parentFd.get(), dir.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return sysError("unlinkat", dir.path);
  }
  return {};
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", path);
    }
    data.remove_prefix(size_t(n));
  }
  return {};
}

Result<size_t> preadSome(int fd, char* buf, size_t n, int64_t offset, const std::string& path) {
  for (;;) {
    const ssize_t got = ::pread(fd, buf, n, off_t(offset));
    if (got >= 0) return size_t(got);
    if (errno != EINTR) return sysError("read", path);
  }
}

Status preadAll(int fd, char* buf, size_t n, int64_t offset, const std::string& path) {
  while (n > 0) {
    Result<size_t> got = preadSome(fd, buf, n, offset, path);
    if (!got) return got.error();
    if (got.value() == 0) return errorf("read %s: file shorter than expected", path);
    buf += got.value();
    n -= got.value();
    offset += int64_t(got.value());
  }
  return {};
}

Status pwriteAll(int fd, const char* buf, size_t n, int64_t offset, const std::string& path) {
  while (n > 0) {
    const ssize_t put = ::pwrite(fd, buf, n, off_t(offset));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return sysError("write", path);
    buf += put;
    n -= size_t(put);
    offset += put;
  }
  return {};
}

Result<std::string> readFile(const std::string& path, size_t maxBytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return sysError("open", path);
  return readFileAt(fd.get(), path, maxBytes);
}

Result<std::string> readFileAt(int fd, const std::string& path, size_t maxBytes) {
  std::string data;
  char buf[65536];
  for (;;) {
    // The offset is the length read so far, so reading starts at byte 0 whatever `fd`'s own offset
    // is.
    Result<size_t> n = preadSome(fd, buf, sizeof buf, int64_t(data.size()), path);
    if (!n) return n.error();
    if (n.value() == 0) break;
    // The limit is checked before appending, so a file of exactly `maxBytes` is read whole and one
    // byte more fails.
    if (data.size() + n.value() > maxBytes) {
      return errorf("read %s: larger than %d bytes", path, maxBytes);
    }
    data.append(buf, n.value());
  }
  return data;
}

namespace {
Result<UniqueFd> checkedRegular(UniqueFd fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return sysError("stat", path);
  if (!S_ISREG(st.st_mode)) return Error{format("open %s: not a regular file", path)};
  // Reads block as usual from here on; O_NONBLOCK only kept the open from waiting.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return sysError("fcntl", path);
  }
  return fd;
}
}  // namespace

Result<UniqueFd> openRegularFile(const std::string& path) {
  return openRegularFileAt(AT_FDCWD, path, path);
}

Result<UniqueFd> openRegularFileAt(int dirFd, const std::string& name, const std::string& path,
                                   bool writable) {
  UniqueFd fd(::openat(dirFd, name.c_str(),
                       (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP) return linkError("open " + path);
    return sysError("open", path);
  }
  return checkedRegular(std::move(fd), path);
}

Result<UniqueFd> createFileAt(int dirFd, const std::string& name, const std::string& path,
                              mode_t mode) {
  // On Linux, unlinking a directory fails with EISDIR; it is then removed with rmdir, which
  // succeeds only when it is empty.
  if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
    if (errno != EISDIR || ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0) {
      return sysError("unlinkat", path);
    }
  }
  // O_CREAT with O_EXCL and O_NOFOLLOW fails, rather than opening it, if anything takes the name
  // again between the unlink and the open.
  UniqueFd fd(::openat(dirFd, name.c_str(),
                       O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd.valid()) return sysError("open", path);
  return checkedRegular(std::move(fd), path);
}

}  // namespace velmora
