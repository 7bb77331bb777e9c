/*
 * Builds and measures installation trees and reads and writes their installation record.
 * carryIntoStage opens a live tree and a freshly made stage, then carryDir walks both side by
 * side. For each entry, carryDecision chooses whether to skip it, copy it whole (copyEntry and
 * copyDirContents, which recurse into each other), descend into it, or only align its owner and
 * mode. A MountFence stops descent across mounts, and a CarryWalk carries that fence, the
 * release-owned paths and the copy state through the recursion. addUsage applies the same
 * carryDecision rules to a ReleaseShape of hashed paths, so that carryUsage can estimate the space
 * a carry will need before it runs.
 */
#include "trees.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <set>

#include "build_config.h"
#include "extract.h"
#include "fs.h"
#include "fs_ops.h"
#include "mounts.h"
#include "text.h"

namespace velmora {

namespace {

// Nesting limit shared by copyEntry and carryDir: each level of recursion adds one to depth, and
// going past this limit fails with an error instead of recursing further.
constexpr int kMaxDepth = 512;

// closedir also closes the descriptor that fdopendir took over, so a DirPtr owns that descriptor.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// The names in the open directory `fd` (its own descriptor is left as it is).
Result<std::vector<std::string>> namesIn(int fd, const std::string& path) {
  // fdopendir takes ownership of the descriptor it is given, so a second descriptor is opened on
  // "." through `fd`; the caller's descriptor and its read position stay untouched.
  UniqueFd own(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own.valid()) return sysError("open", path);
  DirPtr dir(::fdopendir(own.get()));
  if (!dir) return sysError("open", path);
  // Released only after fdopendir succeeds; if fdopendir fails, `own` still closes the descriptor.
  own.release();
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error, and only a reset errno tells the two
    // apart.
    errno = 0;
    dirent* d = ::readdir(dir.get());
    if (d == nullptr) {
      if (errno != 0) return sysError("readdirent", path);
      break;
    }
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
    names.emplace_back(d->d_name);
  }
  // Sorting makes every walk visit entries in the same byte order, however the file system lists
  // them.
  std::sort(names.begin(), names.end());
  return names;
}

UniqueFd openDirAt(int at, const std::string& name) {
  // With O_NOFOLLOW, a symlink found where a directory is expected makes the open fail instead of
  // leading elsewhere.
  return UniqueFd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// --- Copies ----------------------------------------------------------------------------------

struct CarryWalk {
  // Relative paths that the release itself supplies; carryDir passes over them unless the stage
  // lacks them.
  const std::set<std::string>& releaseOwned;
  CopyState copy;
  // Asked before each descent; when it reports a crossing, the directory is still created and
  // given metadata, but its contents are left behind.
  const MountFence& fence;
};

// Declared ahead because copyEntry and copyDirContents call each other.
Status copyEntry(int liveFd, int stageFd, const std::string& name, const std::string& rel,
                 const struct stat& st, const std::string& livePath, const std::string& stagePath,
                 CarryWalk& walk, int depth);

// Copies what the live directory `liveFd` holds into the new directory `stageFd`.
Status copyDirContents(int liveFd, int stageFd, const std::string& rel, const std::string& livePath,
                       const std::string& stagePath, CarryWalk& walk, int depth) {
  // An entry that disappears between listing and lstat (ENOENT) is skipped, so a live tree that
  // changes during the copy does not abort it.
  Result<std::vector<std::string>> names = namesIn(liveFd, livePath);
  if (!names) return names.error();
  for (const std::string& name : names.value()) {
    struct stat st;
    if (::fstatat(liveFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return sysError("lstat", joinPath(livePath, name));
    }
    // For example, rel "" and name "x" give "x", while rel "a/b" gives "a/b/x".
    const std::string childRel = rel.empty() ? name : rel + "/" + name;
    // The new stage directory holds nothing, so stageType 0 makes the result either kCopy or kSkip
    // (temporary names and special files).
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
    // O_NONBLOCK keeps the open from hanging if the entry was replaced by a FIFO after the
    // fstatat.
    UniqueFd from(::openat(liveFd, leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!from.valid()) return sysError("open", livePath);
    UniqueFd to(
        ::openat(stageFd, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!to.valid()) return sysError("open", stagePath);
    if (Status s = copyData(from.get(), to.get(), stagePath, walk.copy); !s) return s;
    return copyMetadata(from.get(), to.get(), st, stagePath);
  }
  if (S_ISLNK(st.st_mode)) {
    // The buffer is one byte larger than st_size (256 when st_size is 0). A result that fills it
    // means the link grew after lstat: st_size 10 gives 11 bytes, so n = 10 passes and n = 11 is
    // rejected instead of truncated.
    std::string target(size_t(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    ssize_t n = ::readlinkat(liveFd, leaf, target.data(), target.size());
    if (n < 0) return sysError("readlink", livePath);
    if (size_t(n) >= target.size())
      return Error(format("readlink %s: changed meanwhile", livePath));
    target.resize(size_t(n));
    if (::symlinkat(target.c_str(), stageFd, leaf) != 0) return sysError("symlink", stagePath);
    // AT_SYMLINK_NOFOLLOW acts on the link itself; only owner and times are copied for a link, and
    // no permission bits.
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
  // When the directory is on another mount, it stays empty in the stage but still gets its
  // metadata.
  if (!walk.fence.crosses(liveFd, name.c_str(), st, livePath)) {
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
  // Unlike copyDirContents, both sides are examined here, because the stage already holds the
  // release's files.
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
    // Zero stands for "absent from the stage", which carryDecision turns into kCopy for any
    // regular file, directory or link.
    mode_t stageType = 0;
    if (::fstatat(stageFd, name.c_str(), &staged, AT_SYMLINK_NOFOLLOW) == 0) {
      stageType = staged.st_mode & S_IFMT;
    } else if (errno != ENOENT) {
      return sysError("lstat", stageChild);
    }
    Carry what = carryDecision(childRel, live.st_mode & S_IFMT, stageType);
    // A release-owned path that the stage already holds keeps the release's version: it is neither
    // descended into nor given the live owner and mode.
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
        // Contents are carried first; the fallthrough then aligns this directory's own owner and
        // mode. This also happens when the fence stops the descent.
        if (!walk.fence.crosses(liveFd, name.c_str(), live, liveChild)) {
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
      // `staged` is filled in here, because kDescend and kKeepMetadata need a nonzero stageType,
      // which only a successful stage fstatat sets. kKeepMetadata arises only for two regular
      // files, so fchmodat never meets a link.
      case Carry::kKeepMetadata:
        // Only what differs is set (usually nothing). Owner first, as above.
        if ((staged.st_uid != live.st_uid || staged.st_gid != live.st_gid) &&
            ::fchownat(stageFd, name.c_str(), live.st_uid, live.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
          return sysError("chown", stageChild);
        }
        // A change of owner can clear set-user-ID and set-group-ID bits, so chmod runs after any
        // owner change even when the mode bits already matched.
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
  // Entries are counted by their allocated blocks, not by their apparent size, with one inode
  // each.
  TreeVisitor visitor;
  visitor.enter = [&](const TreeEntry& e) -> Result<TreeStep> {
    // Leaving the subtree of a wholly copied directory ends whole counting. For example, copied
    // "a" at depth 1 sets wholeFrom to 2; "a/x" at depth 2 counts, and the sibling "b" at depth 1
    // resets it.
    if (e.depth < wholeFrom) wholeFrom = SIZE_MAX;
    const mode_t type = e.st.st_mode & S_IFMT;
    bool count = shape == nullptr || wholeFrom != SIZE_MAX;
    if (!count) {
      // Strips the root path and its slash, giving the same relative form that carryDecision
      // receives during a carry.
      const std::string rel = e.path.substr(path.size() + 1);
      // The shape records only whether a path exists and whether it is a directory, so a present
      // non-directory becomes S_IFREG.
      const mode_t stageType = !shape->has(rel) ? 0 : shape->isDir(rel) ? S_IFDIR : S_IFREG;
      // A file of the release's whose kind is unknown here counts as a file: links and files
      // take no metadata either way.
      Carry what = carryDecision(rel, type, stageType);
      // Neither case copies anything, and neither is descended into; kDescend entries are not
      // counted themselves, but their children are examined.
      if (what == Carry::kSkip || what == Carry::kKeepMetadata) return TreeStep::kSkip;
      if (what == Carry::kCopy) {
        count = true;
        // A copied directory brings everything beneath it, so deeper entries are counted without
        // further decisions.
        if (type == S_IFDIR) wholeFrom = e.depth + 1;
      }
    } else if (shape != nullptr && carryDecision(e.name, type, 0) == Carry::kSkip &&
               type != S_IFREG && type != S_IFDIR && type != S_IFLNK) {
      return TreeStep::kSkip;  // FIFOs and the like are never copied
    }
    if (count) {
      // st_blocks is in 512-byte units, so 8 blocks count as 4096 bytes.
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
  // ReleaseShape keeps only these hashes, so two paths with the same hash count as one.
  for (unsigned char c : rel) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

// Fixed layout under dataLocal: for "/data", the stage is "/data/.velmora-next/docker" and the
// journal is "/data/.velmora-next/switch", while the previous tree sits at
// "/data/.velmora-prev/docker".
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
  // Writes six KEY=value lines in a fixed order, which parseRecord reads back; a missing install
  // time is written as "unknown".
  return format(
      "VERSION=%s\nDOCKER_SHA256=%s\nBIN_SHA256=%s\nSTORAGE_ROOT=%s\nINSTALLER_VERSION=%s\n"
      "INSTALLED_AT=%s\n",
      r.version, r.dockerSha256, r.binSha256, r.storageRoot, r.installerVersion,
      r.installedAt ? format("%d", *r.installedAt) : std::string("unknown"));
}

Result<InstallRecord> parseRecord(std::string_view text) {
  // The size check comes before any parsing, so an oversized record is refused outright.
  if (text.size() > kMaxRecordBytes) {
    return errorf(Errc::kTooLarge, "installation record longer than %d bytes", kMaxRecordBytes);
  }
  InstallRecord r;
  // Ties each key to its destination; `seen` catches both duplicated and missing keys.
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
    // CRLF line ends are accepted, and whitespace-only lines are ignored.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (trimSpace(line).empty()) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return Error("installation record: a line without '='", make_error_code(Errc::kManifest));
    }
    // The split happens at the first '=', so a value may itself contain '='. Keys are not trimmed,
    // and unknown keys are silently ignored.
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    // Tabs count as control characters too, since they lie below 0x20.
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
  // All six keys are required, including INSTALLED_AT.
  for (const Field& f : fields) {
    if (!f.seen) {
      return Error(format("installation record: no %s", f.key), make_error_code(Errc::kManifest));
    }
  }
  // "unknown" leaves installedAt empty. Otherwise, only plain decimal digits are accepted: "12345"
  // passes, while "-5", "+5", "12a" and "" are rejected.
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
  // A clock that reads earlier than the installer's build time is treated as wrong, and the record
  // then says "unknown".
  if (now < buildTime) return std::nullopt;
  return now;
}

int64_t installerBuildTime() { return int64_t(VELMORA_BUILD_TIME); }

// A missing record yields an empty optional rather than an error; any other open failure is passed
// on, and parse errors are reported with the file's path.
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

// The record is written to a temporary name in the same directory and renamed over the old one, so
// readers see either the old record or the new one. Its kTempPrefix name also makes carryDecision
// skip any leftover.
Status writeRecord(const std::string& tree, const InstallRecord& record) {
  UniqueFd dir(::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return sysError("open", tree);
  const std::string tmpName = std::string(kTempPrefix) + "record";
  const std::string path = joinPath(tree, kRecordName);
  Result<UniqueFd> fd = createFileAt(dir.get(), tmpName, joinPath(tree, tmpName), 0644);
  if (!fd) return fd.error();
  if (Status s = writeAll(fd.value().get(), formatRecord(record), path); !s) return s;
  // The mode is set explicitly, whatever creation gave the file.
  if (::fchmod(fd.value().get(), 0644) != 0) return sysError("chmod", path);
  if (::renameat(dir.get(), tmpName.c_str(), dir.get(), std::string(kRecordName).c_str()) != 0) {
    return sysError("rename", path);
  }
  return {};
}

// --- Building a stage -----------------------------------------------------------------------

bool isMountPoint(const std::string& path) {
  // lstat makes a symlink count as not a mount point. A different device from the parent shows a
  // mount directly.
  struct stat self, parent;
  if (::lstat(path.c_str(), &self) != 0 || !S_ISDIR(self.st_mode)) return false;
  if (::stat(joinPath(path, "..").c_str(), &parent) == 0 && parent.st_dev != self.st_dev) {
    return true;
  }
  // A bind mount from the same file system: only the mount table tells.
  std::optional<std::vector<MountEntry>> table = readMountTable();
  // When the mount table cannot be read, the path is reported as not a mount point.
  if (!table) return false;
  const std::string clean = cleanPath(path);
  return std::any_of(table->begin(), table->end(),
                     [&](const MountEntry& m) { return m.mountPoint == clean; });
}

// Top-level installer files and any kTempPrefix name are skipped. So are special files. An entry
// absent from the stage is copied, and live links or kind mismatches leave the stage's entry
// alone. For example, ("etc/a.conf", S_IFREG, 0) gives kCopy, ("etc", S_IFDIR, S_IFDIR) gives
// kDescend, and ("x", S_IFLNK, S_IFREG) gives kSkip.
Carry carryDecision(std::string_view rel, mode_t liveType, mode_t stageType) {
  const size_t slash = rel.rfind('/');
  const std::string_view leaf = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  if (slash == std::string_view::npos) {
    for (std::string_view own : {kDeployScriptName, kHealthCheckName, kUninstallScriptName,
                                 kRecordName, kScratchName, kFailedMarkName}) {
      if (rel == own) return Carry::kSkip;
    }
  }
  if (leaf.starts_with(kTempPrefix)) return Carry::kSkip;
  if (liveType != S_IFREG && liveType != S_IFDIR && liveType != S_IFLNK) return Carry::kSkip;
  if (stageType == 0) return Carry::kCopy;
  if (liveType == S_IFLNK || stageType != liveType) return Carry::kSkip;
  return liveType == S_IFDIR ? Carry::kDescend : Carry::kKeepMetadata;
}

// A missing live tree means there is nothing to carry, which counts as success; the stage must
// already exist.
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
  // Both roots are checked before the walk; carryDir never changes the stage root's own owner or
  // mode, so these values still hold afterwards.
  if (::fstat(liveFd.get(), &liveSt) != 0) return sysError("stat", live);
  if (::fstat(stageFd.get(), &stageSt) != 0) return sysError("stat", stage);
  const std::set<std::string> owned(releaseOwned.begin(), releaseOwned.end());
  const MountFence fence(liveFd.get(), cleanPath(live));
  CarryWalk walk{owned, {}, fence};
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

// The last add for a path decides its kind: adding it as a file after adding it as a directory
// clears the directory flag.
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

// Counts the root itself and then everything below it; a missing tree yields zero usage.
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

// The root is not counted, because the stage already has its own root; a missing live tree yields
// zero usage.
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

}  // namespace velmora
