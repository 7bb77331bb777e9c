#include "trees.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <thread>

#include "build_config.h"
#include "extract.h"
#include "fs.h"
#include "process.h"
#include "text.h"

namespace velmora {

namespace {

constexpr size_t kCopyChunk = 1 << 20;
constexpr int kMaxDepth = 512;
constexpr size_t kMaxJournalBytes = 256;
#ifndef RENAME_EXCHANGE
constexpr unsigned kRenameExchange = 2;
#else
constexpr unsigned kRenameExchange = RENAME_EXCHANGE;
#endif

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// The names in the open directory `fd` (its own descriptor is left as it is).
Result<std::vector<std::string>> namesIn(int fd, const std::string& path) {
  UniqueFd own(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own.valid()) return sysError("open", path);
  DirPtr dir(::fdopendir(own.get()));
  if (!dir) return sysError("open", path);
  own.release();
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* d = ::readdir(dir.get());
    if (d == nullptr) {
      if (errno != 0) return sysError("readdirent", path);
      break;
    }
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
    names.emplace_back(d->d_name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

UniqueFd openDirAt(int at, const std::string& name) {
  return UniqueFd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
};

// The identity of the directory at `path` (not followed when a link): nothing when absent or not
// a directory.
std::optional<Identity> dirIdentity(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Status renamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return sysError("rename", from + " " + to);
  return {};
}

// Flushes the file system holding `dir`.
Status flushDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return sysError("open", dir);
  if (::syncfs(fd.get()) != 0) return sysError("syncfs", dir);
  return {};
}

// A private directory (root's, 0700) at `path`, created when missing; a link or a
// non-directory there fails.
Status privateDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return sysError("mkdir", path);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP) {
      return Error(format("open %s: is a symbolic link", path), errnoCode(ELOOP));
    }
    return sysError("open", path, errno == ENOTDIR ? ENOTDIR : errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return sysError("stat", path);
  if (st.st_uid != ::geteuid() && ::fchown(fd.get(), ::geteuid(), ::getegid()) != 0) {
    return sysError("chown", path);
  }
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    return sysError("chmod", path);
  }
  return {};
}

// --- The journal of a switch -----------------------------------------------------------------

struct Journal {
  Identity in, out;
};

Status writeJournal(const TreePaths& paths, const Journal& j) {
  const std::string text = format("in %d %d\nout %d %d\n", uint64_t(j.in.dev), uint64_t(j.in.ino),
                                  uint64_t(j.out.dev), uint64_t(j.out.ino));
  const std::string tmp = paths.journal + ".new";
  (void)::unlink(tmp.c_str());
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return sysError("open", tmp);
  if (Status s = writeAll(fd.get(), text, tmp); !s) return s;
  if (::fsync(fd.get()) != 0) return sysError("fsync", tmp);
  fd.reset();
  if (Status s = renamePath(tmp, paths.journal); !s) return s;
  UniqueFd dir(::open(paths.nextRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid() || ::fsync(dir.get()) != 0) return sysError("fsync", paths.nextRoot);
  return {};
}

std::optional<Journal> readJournal(const TreePaths& paths) {
  Result<UniqueFd> fd = openRegularFile(paths.journal);
  if (!fd) return std::nullopt;
  Result<std::string> text = readFileAt(fd.value().get(), paths.journal, kMaxJournalBytes);
  if (!text) return std::nullopt;
  Journal j;
  int found = 0;
  for (std::string_view line : split(text.value(), '\n')) {
    std::vector<std::string_view> f = split(line, ' ');
    if (f.size() != 3) continue;
    uint64_t dev = 0, ino = 0;
    if (std::from_chars(f[1].data(), f[1].data() + f[1].size(), dev).ec != std::errc() ||
        std::from_chars(f[2].data(), f[2].data() + f[2].size(), ino).ec != std::errc()) {
      continue;
    }
    if (f[0] == "in") {
      j.in = {dev_t(dev), ino_t(ino)};
      found |= 1;
    } else if (f[0] == "out") {
      j.out = {dev_t(dev), ino_t(ino)};
      found |= 2;
    }
  }
  if (found != 3) return std::nullopt;
  return j;
}

Status removeJournal(const TreePaths& paths) {
  if (::unlink(paths.journal.c_str()) != 0 && errno != ENOENT) {
    return sysError("unlinkat", paths.journal);
  }
  return flushDir(paths.dataLocal);
}

// renameat2(RENAME_EXCHANGE) through the raw system call (older C libraries lack the wrapper):
// false with errno set when it fails.
bool exchange(const std::string& a, const std::string& b) {
  return ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), kRenameExchange) == 0;
}

bool exchangeMissing(int err) { return err == ENOSYS || err == EINVAL; }

// --- Copies ----------------------------------------------------------------------------------

struct CopyState {
  bool noCopyRange = false;  // copy_file_range failed as missing once: read and write from then
  std::unique_ptr<char[]> buf;
};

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
Status copySecurityXattrs(int from, int to, const std::string& path) {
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

struct CarryWalk {
  const std::set<std::string>& releaseOwned;
  CopyState copy;
  dev_t liveDev = 0;
};

Status copyEntry(int liveFd, int stageFd, const std::string& name, const std::string& rel,
                 const struct stat& st, const std::string& livePath, const std::string& stagePath,
                 CarryWalk& walk, int depth);

// Copies what the live directory `liveFd` holds into the new directory `stageFd`.
Status copyDirContents(int liveFd, int stageFd, const std::string& rel, const std::string& livePath,
                       const std::string& stagePath, CarryWalk& walk, int depth) {
  Result<std::vector<std::string>> names = namesIn(liveFd, livePath);
  if (!names) return names.error();
  for (const std::string& name : names.value()) {
    struct stat st;
    if (::fstatat(liveFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return sysError("lstat", joinPath(livePath, name));
    }
    const std::string childRel = rel.empty() ? name : rel + "/" + name;
    if (carryDecision(childRel, st.st_mode & S_IFMT, 0) != Carry::kCopy) continue;
    if (Status s = copyEntry(liveFd, stageFd, name, childRel, st, joinPath(livePath, name),
                             joinPath(stagePath, name), walk, depth + 1);
        !s) {
      return s;
    }
  }
  return {};
}

Status copyEntry(int liveFd, int stageFd, const std::string& name, const std::string& rel,
                 const struct stat& st, const std::string& livePath, const std::string& stagePath,
                 CarryWalk& walk, int depth) {
  if (depth > kMaxDepth) {
    return Error(format("copy %s: deeper than %d levels", livePath, kMaxDepth));
  }
  const char* leaf = name.c_str();
  if (S_ISREG(st.st_mode)) {
    UniqueFd from(::openat(liveFd, leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!from.valid()) return sysError("open", livePath);
    UniqueFd to(
        ::openat(stageFd, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!to.valid()) return sysError("open", stagePath);
    if (Status s = copyData(from.get(), to.get(), stagePath, walk.copy); !s) return s;
    return copyMetadata(from.get(), to.get(), st, stagePath);
  }
  if (S_ISLNK(st.st_mode)) {
    std::string target(size_t(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    ssize_t n = ::readlinkat(liveFd, leaf, target.data(), target.size());
    if (n < 0) return sysError("readlink", livePath);
    if (size_t(n) >= target.size())
      return Error(format("readlink %s: changed meanwhile", livePath));
    target.resize(size_t(n));
    if (::symlinkat(target.c_str(), stageFd, leaf) != 0) return sysError("symlink", stagePath);
    if (::fchownat(stageFd, leaf, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
      return sysError("chown", stagePath);
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(stageFd, leaf, times, AT_SYMLINK_NOFOLLOW) != 0) {
      return sysError("utimens", stagePath);
    }
    return {};
  }
  // A directory: made private while it is filled, its metadata set once it is complete.
  if (::mkdirat(stageFd, leaf, 0700) != 0) return sysError("mkdir", stagePath);
  UniqueFd to = openDirAt(stageFd, name);
  if (!to.valid()) return sysError("open", stagePath);
  UniqueFd from = openDirAt(liveFd, name);
  if (!from.valid()) return sysError("open", livePath);
  if (st.st_dev == walk.liveDev) {
    if (Status s = copyDirContents(from.get(), to.get(), rel, livePath, stagePath, walk, depth);
        !s) {
      return s;
    }
  }
  return copyMetadata(from.get(), to.get(), st, stagePath);
}

// Carries the live directory `liveFd` into the stage's directory of the same name `stageFd`.
Status carryDir(int liveFd, int stageFd, const std::string& rel, const std::string& livePath,
                const std::string& stagePath, CarryWalk& walk, int depth) {
  if (depth > kMaxDepth) {
    return Error(format("copy %s: deeper than %d levels", livePath, kMaxDepth));
  }
  Result<std::vector<std::string>> names = namesIn(liveFd, livePath);
  if (!names) return names.error();
  for (const std::string& name : names.value()) {
    const std::string childRel = rel.empty() ? name : rel + "/" + name;
    const std::string liveChild = joinPath(livePath, name), stageChild = joinPath(stagePath, name);
    struct stat live, staged;
    if (::fstatat(liveFd, name.c_str(), &live, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return sysError("lstat", liveChild);
    }
    mode_t stageType = 0;
    if (::fstatat(stageFd, name.c_str(), &staged, AT_SYMLINK_NOFOLLOW) == 0) {
      stageType = staged.st_mode & S_IFMT;
    } else if (errno != ENOENT) {
      return sysError("lstat", stageChild);
    }
    Carry what = carryDecision(childRel, live.st_mode & S_IFMT, stageType);
    if (walk.releaseOwned.count(childRel) != 0 && what != Carry::kCopy) continue;
    switch (what) {
      case Carry::kSkip:
        break;
      case Carry::kCopy:
        if (Status s = copyEntry(liveFd, stageFd, name, childRel, live, liveChild, stageChild, walk,
                                 depth + 1);
            !s) {
          return s;
        }
        break;
      case Carry::kDescend:
        if (live.st_dev == walk.liveDev) {
          UniqueFd from = openDirAt(liveFd, name);
          if (!from.valid()) return sysError("open", liveChild);
          UniqueFd to = openDirAt(stageFd, name);
          if (!to.valid()) return sysError("open", stageChild);
          if (Status s =
                  carryDir(from.get(), to.get(), childRel, liveChild, stageChild, walk, depth + 1);
              !s) {
            return s;
          }
        }
        [[fallthrough]];
      case Carry::kKeepMetadata:
        // Only what differs is set (usually nothing). Owner first, as above.
        if ((staged.st_uid != live.st_uid || staged.st_gid != live.st_gid) &&
            ::fchownat(stageFd, name.c_str(), live.st_uid, live.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
          return sysError("chown", stageChild);
        }
        if (((staged.st_mode & 07777) != (live.st_mode & 07777) || staged.st_uid != live.st_uid ||
             staged.st_gid != live.st_gid) &&
            ::fchmodat(stageFd, name.c_str(), live.st_mode & 07777, 0) != 0) {
          return sysError("chmod", stageChild);
        }
        break;
    }
  }
  return {};
}

// Adds up what the entries below `fd` (the directory `path`) take: with a `shape`, only those
// that carryDecision copies into a stage of that shape; else everything.
Status addUsage(int fd, const std::string& path, const ReleaseShape* shape, TreeUsage& usage) {
  // The depth from which everything is counted (below a directory that is copied whole).
  size_t wholeFrom = SIZE_MAX;
  TreeVisitor visitor;
  visitor.enter = [&](const TreeEntry& e) -> Result<TreeStep> {
    if (e.depth < wholeFrom) wholeFrom = SIZE_MAX;
    const mode_t type = e.st.st_mode & S_IFMT;
    bool count = shape == nullptr || wholeFrom != SIZE_MAX;
    if (!count) {
      const std::string rel = e.path.substr(path.size() + 1);
      const mode_t stageType = !shape->has(rel) ? 0 : shape->isDir(rel) ? S_IFDIR : S_IFREG;
      // A file of the release's whose kind is unknown here counts as a file: links and files
      // take no metadata either way.
      Carry what = carryDecision(rel, type, stageType);
      if (what == Carry::kSkip || what == Carry::kKeepMetadata) return TreeStep::kSkip;
      if (what == Carry::kCopy) {
        count = true;
        if (type == S_IFDIR) wholeFrom = e.depth + 1;
      }
    } else if (shape != nullptr && carryDecision(e.name, type, 0) == Carry::kSkip &&
               type != S_IFREG && type != S_IFDIR && type != S_IFLNK) {
      return TreeStep::kSkip;  // FIFOs and the like are never copied
    }
    if (count) {
      usage.bytes += int64_t(e.st.st_blocks) * 512;
      usage.inodes += 1;
    }
    return TreeStep::kDescend;
  };
  return walkTree(fd, path, visitor);
}

uint64_t hashPath(std::string_view rel) {
  // FNV-1a, 64 bits.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : rel) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

TreePaths treePaths(const std::string& dataLocal, const std::string& liveDir) {
  TreePaths p;
  p.dataLocal = cleanPath(dataLocal);
  p.live = cleanPath(liveDir);
  p.nextRoot = joinPath(dataLocal, ".velmora-next");
  p.stage = joinPath(p.nextRoot, "docker");
  p.prevRoot = joinPath(dataLocal, ".velmora-prev");
  p.previous = joinPath(p.prevRoot, "docker");
  p.journal = joinPath(p.nextRoot, "switch");
  p.discard = joinPath(p.nextRoot, "discard");
  return p;
}

// --- The installation record ----------------------------------------------------------------

std::string formatRecord(const InstallRecord& r) {
  return format(
      "VERSION=%s\nDOCKER_SHA256=%s\nBIN_SHA256=%s\nSTORAGE_ROOT=%s\nINSTALLER_VERSION=%s\n"
      "INSTALLED_AT=%s\n",
      r.version, r.dockerSha256, r.binSha256, r.storageRoot, r.installerVersion,
      r.installedAt ? format("%d", *r.installedAt) : std::string("unknown"));
}

Result<InstallRecord> parseRecord(std::string_view text) {
  if (text.size() > kMaxRecordBytes) {
    return errorf(Errc::kTooLarge, "installation record longer than %d bytes", kMaxRecordBytes);
  }
  InstallRecord r;
  struct Field {
    std::string_view key;
    std::string* value;
    bool seen = false;
  };
  std::string installedAt;
  Field fields[] = {{"VERSION", &r.version},
                    {"DOCKER_SHA256", &r.dockerSha256},
                    {"BIN_SHA256", &r.binSha256},
                    {"STORAGE_ROOT", &r.storageRoot},
                    {"INSTALLER_VERSION", &r.installerVersion},
                    {"INSTALLED_AT", &installedAt}};
  for (std::string_view line : split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (trimSpace(line).empty()) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return Error("installation record: a line without '='", make_error_code(Errc::kManifest));
    }
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    for (unsigned char c : value) {
      if (c < 0x20 || c == 0x7f) {
        return Error(format("installation record: %s holds a control character", key),
                     make_error_code(Errc::kManifest));
      }
    }
    for (Field& f : fields) {
      if (f.key != key) continue;
      if (f.seen) {
        return Error(format("installation record: %s given twice", key),
                     make_error_code(Errc::kManifest));
      }
      f.seen = true;
      f.value->assign(value);
    }
  }
  for (const Field& f : fields) {
    if (!f.seen) {
      return Error(format("installation record: no %s", f.key), make_error_code(Errc::kManifest));
    }
  }
  if (installedAt != "unknown") {
    int64_t t = 0;
    auto [end, ec] =
        std::from_chars(installedAt.data(), installedAt.data() + installedAt.size(), t);
    if (ec != std::errc() || end != installedAt.data() + installedAt.size() ||
        installedAt.empty() || installedAt[0] == '-' || installedAt[0] == '+') {
      return Error("installation record: INSTALLED_AT is neither a time nor unknown",
                   make_error_code(Errc::kManifest));
    }
    r.installedAt = t;
  }
  return r;
}

std::optional<int64_t> recordTime(int64_t now, int64_t buildTime) {
  if (now < buildTime) return std::nullopt;
  return now;
}

int64_t installerBuildTime() { return int64_t(VELMORA_BUILD_TIME); }

Result<std::optional<InstallRecord>> readRecord(const std::string& tree) {
  const std::string path = joinPath(tree, kRecordName);
  Result<UniqueFd> fd = openRegularFile(path);
  if (!fd) {
    if (fd.error().code == std::errc::no_such_file_or_directory) {
      return std::optional<InstallRecord>();
    }
    return fd.error();
  }
  Result<std::string> text = readFileAt(fd.value().get(), path, kMaxRecordBytes);
  if (!text) return text.error();
  Result<InstallRecord> r = parseRecord(text.value());
  if (!r) return errorf("read %s: %v", path, r.error());
  return std::optional<InstallRecord>(std::move(r.value()));
}

Status writeRecord(const std::string& tree, const InstallRecord& record) {
  UniqueFd dir(::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return sysError("open", tree);
  const std::string tmpName = std::string(kTempPrefix) + "record";
  const std::string path = joinPath(tree, kRecordName);
  Result<UniqueFd> fd = createFileAt(dir.get(), tmpName, joinPath(tree, tmpName), 0644);
  if (!fd) return fd.error();
  if (Status s = writeAll(fd.value().get(), formatRecord(record), path); !s) return s;
  if (::fchmod(fd.value().get(), 0644) != 0) return sysError("chmod", path);
  if (::renameat(dir.get(), tmpName.c_str(), dir.get(), std::string(kRecordName).c_str()) != 0) {
    return sysError("rename", path);
  }
  return {};
}

// --- Building a stage -----------------------------------------------------------------------

bool isMountPoint(const std::string& path) {
  struct stat self, parent;
  if (::lstat(path.c_str(), &self) != 0 || !S_ISDIR(self.st_mode)) return false;
  if (::stat(joinPath(path, "..").c_str(), &parent) == 0 && parent.st_dev != self.st_dev) {
    return true;
  }
  // A bind mount from the same file system: only the mount table tells.
  Result<std::string> table = readFile("/proc/self/mountinfo", 4 << 20);
  if (!table) return false;
  const std::string clean = cleanPath(path);
  for (std::string_view line : split(table.value(), '\n')) {
    std::vector<std::string_view> f = split(line, ' ');
    if (f.size() < 5) continue;
    // The mount point, with blanks and the like written as octal escapes.
    std::string point;
    for (size_t i = 0; i < f[4].size(); ++i) {
      if (f[4][i] == '\\' && i + 3 < f[4].size()) {
        const std::string_view oct = f[4].substr(i + 1, 3);
        if (oct.size() == 3 &&
            std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
          point.push_back(char((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0')));
          i += 3;
          continue;
        }
      }
      point.push_back(f[4][i]);
    }
    if (point == clean) return true;
  }
  return false;
}

Status prepareTreeRoots(const TreePaths& paths) {
  if (Status s = privateDir(paths.nextRoot); !s) return s;
  if (Status s = privateDir(paths.prevRoot); !s) return s;
  UniqueFd fd(::open(paths.nextRoot.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return sysError("open", paths.nextRoot);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return sysError("stat", paths.nextRoot);
  return emptyDirAt(fd.get(), paths.nextRoot);
}

Carry carryDecision(std::string_view rel, mode_t liveType, mode_t stageType) {
  const size_t slash = rel.rfind('/');
  const std::string_view leaf = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  if (slash == std::string_view::npos) {
    for (std::string_view own :
         {kDeployScriptName, kHealthCheckName, kUninstallScriptName, kRecordName, kScratchName}) {
      if (rel == own) return Carry::kSkip;
    }
  }
  if (leaf.starts_with(kTempPrefix)) return Carry::kSkip;
  if (liveType != S_IFREG && liveType != S_IFDIR && liveType != S_IFLNK) return Carry::kSkip;
  if (stageType == 0) return Carry::kCopy;
  if (liveType == S_IFLNK || stageType != liveType) return Carry::kSkip;
  return liveType == S_IFDIR ? Carry::kDescend : Carry::kKeepMetadata;
}

Status carryIntoStage(const std::string& live, const std::string& stage,
                      const std::vector<std::string>& releaseOwned) {
  UniqueFd liveFd(::open(live.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!liveFd.valid()) {
    if (errno == ENOENT) return {};
    return sysError("open", live);
  }
  UniqueFd stageFd(::open(stage.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!stageFd.valid()) return sysError("open", stage);
  struct stat liveSt, stageSt;
  if (::fstat(liveFd.get(), &liveSt) != 0) return sysError("stat", live);
  if (::fstat(stageFd.get(), &stageSt) != 0) return sysError("stat", stage);
  const std::set<std::string> owned(releaseOwned.begin(), releaseOwned.end());
  CarryWalk walk{owned, {}, liveSt.st_dev};
  if (Status s = carryDir(liveFd.get(), stageFd.get(), "", live, stage, walk, 0); !s) return s;
  // The tree itself is a directory of the same kind in both.
  if ((stageSt.st_uid != liveSt.st_uid || stageSt.st_gid != liveSt.st_gid) &&
      ::fchown(stageFd.get(), liveSt.st_uid, liveSt.st_gid) != 0) {
    return sysError("chown", stage);
  }
  if ((stageSt.st_mode & 07777) != (liveSt.st_mode & 07777) &&
      ::fchmod(stageFd.get(), liveSt.st_mode & 07777) != 0) {
    return sysError("chmod", stage);
  }
  return {};
}

void ReleaseShape::add(std::string_view rel, bool isDir) {
  const uint64_t h = hashPath(rel);
  entries_.insert(h);
  if (isDir) {
    dirs_.insert(h);
  } else {
    dirs_.erase(h);
  }
}
bool ReleaseShape::has(std::string_view rel) const { return entries_.count(hashPath(rel)) != 0; }
bool ReleaseShape::isDir(std::string_view rel) const { return dirs_.count(hashPath(rel)) != 0; }

Result<TreeUsage> treeUsage(const std::string& tree) {
  TreeUsage usage;
  UniqueFd fd(::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return usage;
    return sysError("open", tree);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return sysError("stat", tree);
  usage.bytes = int64_t(st.st_blocks) * 512;
  usage.inodes = 1;
  if (Status s = addUsage(fd.get(), tree, nullptr, usage); !s) return s.error();
  return usage;
}

Result<TreeUsage> carryUsage(const std::string& live, const ReleaseShape& shape) {
  TreeUsage usage;
  UniqueFd fd(::open(live.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return usage;
    return sysError("open", live);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return sysError("stat", live);
  if (Status s = addUsage(fd.get(), live, &shape, usage); !s) return s.error();
  return usage;
}

// --- Switching --------------------------------------------------------------------------------

Result<SwitchWay> switchIn(const TreePaths& paths) {
  std::optional<Identity> stage = dirIdentity(paths.stage);
  if (!stage) return Error(format("switch %s: no staged tree", paths.stage), errnoCode(ENOENT));
  if (Status s = flushDir(paths.stage); !s) return s.error();
  std::optional<Identity> live = dirIdentity(paths.live);
  if (!live) {
    if (exists(paths.live)) {
      return Error(format("switch %s: not a directory", paths.live), errnoCode(ENOTDIR));
    }
    if (Status s = renamePath(paths.stage, paths.live); !s) return s.error();
    if (Status s = flushDir(paths.dataLocal); !s) return s.error();
    return SwitchWay::kFirst;
  }
  if (exists(paths.previous)) {
    return Error(format("switch %s: %s is still there", paths.live, paths.previous),
                 errnoCode(EEXIST));
  }
  if (Status s = writeJournal(paths, {*stage, *live}); !s) return s.error();
  SwitchWay way = SwitchWay::kExchange;
  if (exchange(paths.stage, paths.live)) {
    if (Status s = renamePath(paths.stage, paths.previous); !s) return s.error();
  } else if (exchangeMissing(errno)) {
    way = SwitchWay::kRenames;
    // The one moment without a live tree: repairTrees() puts the stage in place.
    if (Status s = renamePath(paths.live, paths.previous); !s) {
      (void)removeJournal(paths);
      return s.error();
    }
    if (Status s = renamePath(paths.stage, paths.live); !s) return s.error();
  } else {
    Error err = sysError("rename", paths.stage + " " + paths.live);
    (void)removeJournal(paths);
    return err;
  }
  if (Status s = flushDir(paths.dataLocal); !s) return s.error();
  if (Status s = removeJournal(paths); !s) return s.error();
  return way;
}

Result<SwitchWay> switchBack(const TreePaths& paths) {
  std::optional<Identity> prev = dirIdentity(paths.previous);
  if (!prev) {
    return Error(format("switch %s: no previous tree at %s", paths.live, paths.previous),
                 errnoCode(ENOENT));
  }
  std::optional<Identity> live = dirIdentity(paths.live);
  if (!live) {
    if (exists(paths.live)) {
      return Error(format("switch %s: not a directory", paths.live), errnoCode(ENOTDIR));
    }
    if (Status s = renamePath(paths.previous, paths.live); !s) return s.error();
    if (Status s = flushDir(paths.dataLocal); !s) return s.error();
    return SwitchWay::kFirst;
  }
  if (Status s = privateDir(paths.nextRoot); !s) return s.error();
  if (Status s = removeAll(paths.discard); !s) return s.error();
  if (Status s = writeJournal(paths, {*prev, *live}); !s) return s.error();
  SwitchWay way = SwitchWay::kExchange;
  if (!exchange(paths.previous, paths.live)) {
    if (!exchangeMissing(errno)) {
      Error err = sysError("rename", paths.previous + " " + paths.live);
      (void)removeJournal(paths);
      return err;
    }
    way = SwitchWay::kRenames;
    if (Status s = renamePath(paths.live, paths.discard); !s) {
      (void)removeJournal(paths);
      return s.error();
    }
    if (Status s = renamePath(paths.previous, paths.live); !s) return s.error();
    if (Status s = renamePath(paths.discard, paths.previous); !s) return s.error();
  }
  if (Status s = flushDir(paths.dataLocal); !s) return s.error();
  if (Status s = removeJournal(paths); !s) return s.error();
  return way;
}

Status discardTree(const TreePaths& paths, const std::string& tree) {
  if (!exists(tree)) return {};
  if (Status s = privateDir(paths.nextRoot); !s) return s;
  if (Status s = removeAll(paths.discard); !s) return s;
  if (Status s = renamePath(tree, paths.discard); !s) return s;
  return removeAll(paths.discard);
}

Status repairTrees(const TreePaths& paths) {
  struct stat st;
  if (::lstat(paths.nextRoot.c_str(), &st) != 0) {
    return errno == ENOENT ? Status() : Status(sysError("lstat", paths.nextRoot));
  }
  if (std::optional<Journal> j = readJournal(paths)) {
    // Where each of the two trees is now.
    const std::string* places[] = {&paths.live, &paths.stage, &paths.previous, &paths.discard};
    auto find = [&](const Identity& id) -> const std::string* {
      for (const std::string* p : places) {
        if (dirIdentity(*p) == id) return p;
      }
      return nullptr;
    };
    if (!exists(paths.live)) {
      const std::string* from = find(j->in);
      if (from == nullptr) from = find(j->out);
      if (from != nullptr) {
        if (Status s = renamePath(*from, paths.live); !s) return s;
      }
    }
    // Switched: the tree switched out is the previous one now. Not switched: the other one was
    // never live, and goes with the rest below.
    const std::string* at = dirIdentity(paths.live) == j->in ? find(j->out) : nullptr;
    if (at != nullptr && at != &paths.live && at != &paths.previous && !exists(paths.previous)) {
      if (Status s = privateDir(paths.prevRoot); !s) return s;
      if (Status s = renamePath(*at, paths.previous); !s) return s;
    }
    if (Status s = flushDir(paths.dataLocal); !s) return s;
    if (::unlink(paths.journal.c_str()) != 0 && errno != ENOENT) {
      return sysError("unlinkat", paths.journal);
    }
  }
  if (!S_ISDIR(st.st_mode)) return {};
  UniqueFd fd(::open(paths.nextRoot.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return sysError("open", paths.nextRoot);
  return emptyDirAt(fd.get(), paths.nextRoot);
}

// --- What runs from a tree ------------------------------------------------------------------

std::vector<pid_t> processesInTree(const std::string& tree) {
  std::vector<pid_t> found;
  char resolved[PATH_MAX];
  if (::realpath(tree.c_str(), resolved) == nullptr) return found;
  const std::string root = resolved;
  const std::string prefix = root == "/" ? root : root + "/";
  UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc.valid()) return found;
  Result<std::vector<std::string>> names = namesIn(proc.get(), "/proc");
  if (!names) return found;
  const pid_t self = ::getpid();
  for (const std::string& name : names.value()) {
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid <= 0 || pid == self) continue;
    for (const char* what : {"exe", "cwd"}) {
      char buf[PATH_MAX];
      ssize_t n = ::readlinkat(proc.get(), (name + "/" + what).c_str(), buf, sizeof buf - 1);
      if (n <= 0) continue;
      std::string_view target(buf, size_t(n));
      if (target == root || target.starts_with(prefix)) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

void stopTree(const std::string& tree, const SupervisorSettings& settings) {
  const std::string supervisord = joinPath(tree, "bin/supervisord");
  if (pathState(supervisord) != PathState::kAbsent) {
    // The pause gives stopped programs time to go; with nothing stopped there is none to wait.
    ProcessResult stop =
        runProcess({supervisord, "ctl", "stop", "all"}, Capture::kCombined, settings.stopLimit);
    if (stop.status.ok()) std::this_thread::sleep_for(settings.stopPause);
    ProcessResult pkill = runProcess({"pkill", "-9", "-x", "supervisord"}, Capture::kDiscard);
    if (pkill.status.ok()) std::this_thread::sleep_for(settings.killPause);
  }
  std::vector<pid_t> left = processesInTree(tree);
  for (pid_t pid : left) (void)::kill(pid, SIGKILL);
  // Give the kernel a moment to take them down (a zombie holds no file any more).
  for (int i = 0; i < 100 && !left.empty(); ++i) {
    std::erase_if(left, [](pid_t pid) {
      Result<std::string> status = readFile(format("/proc/%d/stat", pid), 4096);
      if (!status) return true;
      const size_t close = status.value().rfind(')');
      return close == std::string::npos || close + 2 >= status.value().size() ||
             status.value()[close + 2] == 'Z' || status.value()[close + 2] == 'X';
    });
    if (!left.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace velmora
