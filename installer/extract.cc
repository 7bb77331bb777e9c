#include "extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "fs.h"
#include "gzip_inflate.h"

namespace velmora {
namespace {

constexpr size_t kInputSize = 128 * 1024;
constexpr size_t kOutputSize = 128 * 1024;
// The longest entry name taken: the platform's limit for a path, its terminating NUL excluded.
constexpr size_t kMaxNameLength = PATH_MAX - 1;

// Decodes a gzip file for libarchive in large pieces (concatenated members included). A fault,
// in the file's reads or in the compressed data, is held back until the bytes decoded before it
// have been handed out, so the tar reader meets it only if it reads that far; what lies past the
// tar end marker is never looked at. The fault keeps its code (errno, Errc::kGzip) for the
// extraction's error.
class GzipReader {
 public:
  // `maxRatio` (0: none) bounds what the stream may decode to: kRatioSlack bytes and `maxRatio`
  // times the compressed bytes read so far.
  GzipReader(const ArchiveSource& source, uint32_t maxRatio = 0, std::span<char> input = {})
      : source_(source),
        gz_(input.empty() ? kInputSize : input.size(), false, input.data()),
        out_(new char[kOutputSize]),
        maxRatio_(maxRatio) {}
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Reads the first member's header; decoded bytes that come with it wait for next().
  Status start() {
    while (!gz_.headerRead() && !error_ && !ended_) fill();
    if (gz_.headerRead()) return {};
    return error_ ? *error_ : Error("gzip: invalid header", Errc::kGzip);
  }

  // The next decoded bytes: their count, 0 at the end of the stream, -1 on a fault (error()).
  ssize_t next(const void** data) {
    while (ready_ < kOutputSize && !error_ && !ended_) fill();
    if (ready_ > 0) {
      *data = out_.get();
      ssize_t n = ssize_t(ready_);
      ready_ = 0;
      return n;
    }
    return error_ ? -1 : 0;
  }

  // The fault that ended the stream, if one did.
  const std::optional<Error>& error() const { return error_; }

 private:
  void fill() {
    Result<size_t> r = gz_.read(
        [this](char* buf, size_t n) -> Result<size_t> {
          Result<size_t> got = source_(buf, n);
          if (got) compressed_ += got.value();
          return got;
        },
        out_.get() + ready_, kOutputSize - ready_);
    if (!r) {
      error_ = r.error();
    } else if (r.value() == 0) {
      ended_ = true;
    } else {
      ready_ += r.value();
      decoded_ += r.value();
      if (maxRatio_ != 0 && decoded_ > kRatioSlack + uint64_t(maxRatio_) * compressed_) {
        error_ = errorf(Errc::kTooLarge, "gzip: %d bytes decode to more than %d bytes", compressed_,
                        decoded_);
      }
    }
  }

  static constexpr uint64_t kRatioSlack = uint64_t(64) << 20;

  const ArchiveSource& source_;
  GzipSource gz_;
  std::unique_ptr<char[]> out_;
  size_t ready_ = 0;
  bool ended_ = false;
  std::optional<Error> error_;
  uint32_t maxRatio_;
  uint64_t compressed_ = 0, decoded_ = 0;
};

la_ssize_t readDecoded(struct archive* a, void* client, const void** data) {
  auto* gz = static_cast<GzipReader*>(client);
  ssize_t n = gz->next(data);
  if (n < 0) {
    const Error& e = *gz->error();
    archive_set_error(a, e.code.category() == std::generic_category() ? e.code.value() : EIO, "%s",
                      e.message.c_str());
  }
  return n;
}

// An archive being read, and the gzip stream under it.
struct ArchiveStream {
  struct archive* a;
  const GzipReader* gz;

  // The account of a fault met while reading: the gzip stream's own, with its code, when that is
  // where it lies; else libarchive's account of a fault in the tar archive.
  Error fault() const {
    if (gz->error()) return *gz->error();
    const char* text = archive_error_string(a);
    return Error(text != nullptr ? text : "unknown error", Errc::kArchive);
  }
};

using ArchivePtr = std::unique_ptr<struct archive, int (*)(struct archive*)>;

// The running account of a pass over an archive's headers (roomByHeaders).
struct RoomCounter {
  explicit RoomCounter(uint64_t bs) : blockSize(bs) {}
  void take(int64_t bytes, int64_t inodes) {
    bytes_ += bytes;
    inodes_ += inodes;
    need.peakBytes = std::max(need.peakBytes, bytes_);
    need.peakInodes = std::max(need.peakInodes, inodes_);
  }
  void giveBack(int64_t bytes, int64_t inodes) {
    bytes_ -= bytes;
    inodes_ -= inodes;
  }
  RoomNeed result() const {
    RoomNeed r = need;
    r.netBytes = bytes_;
    r.netInodes = inodes_;
    return r;
  }

  // Whether `rel` is, or lies below, a link that an earlier entry makes.
  bool belowNewLink(std::string_view rel) const {
    if (newLinks.empty()) return false;
    for (size_t end = rel.size(); end != std::string_view::npos && end > 0;
         end = rel.rfind('/', end - 1)) {
      if (newLinks.count(rel.substr(0, end)) != 0) return true;
    }
    return false;
  }

  const uint64_t blockSize;
  // Below the destination, as the archive makes them.
  std::set<std::string, std::less<>> newDirs;
  std::set<std::string, std::less<>> newLinks;
  RoomNeed need;

 private:
  int64_t bytes_ = 0, inodes_ = 0;
};

// A file being written under a temporary name in its target's directory. Unless it was renamed
// into place, it is removed when this goes away, on every way out of an entry.
class TempFile {
 public:
  explicit TempFile(int dirFd) : dir_(dirFd) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    fd_.reset();
    if (!name_.empty()) (void)::unlinkat(dir_, name_.c_str(), 0);
  }

  // A new name that nothing else has: made with O_EXCL and never through a link. Extractions
  // on several threads share the counter.
  Status create(mode_t mode, pid_t pid) {
    static std::atomic<uint64_t> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = format("%s%d-%d", kTempPrefix, pid, ++counter);
      fd_.reset(
          ::openat(dir_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
      if (fd_.valid()) {
        name_ = std::move(name);
        return {};
      }
      if (errno != EEXIST) break;
    }
    return Error("", errnoCode(errno));
  }
  int fd() const { return fd_.get(); }
  Status renameTo(const std::string& leaf) {
    if (::renameat(dir_, name_.c_str(), dir_, leaf.c_str()) != 0) {
      return Error("", errnoCode(errno));
    }
    name_.clear();
    return {};
  }

 private:
  int dir_;
  UniqueFd fd_;
  std::string name_;
};

// Unlinks the regular files of the directory `dirFd` whose names are temporary ones.
void removeTempNames(int dirFd) {
  UniqueFd own(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own.valid()) return;
  DIR* dir = ::fdopendir(own.get());
  if (dir == nullptr) return;
  own.release();
  std::vector<std::string> stale;
  while (dirent* d = ::readdir(dir)) {
    if (std::string_view(d->d_name).starts_with(kTempPrefix) &&
        (d->d_type == DT_REG || d->d_type == DT_UNKNOWN)) {
      stale.emplace_back(d->d_name);
    }
  }
  ::closedir(dir);
  for (const std::string& name : stale) {
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      (void)::unlinkat(dirFd, name.c_str(), 0);
    }
  }
}

// One run of extractTarGz. Every entry is reached from the destination directory one component
// at a time without following a symbolic link: a link below the destination, whether this
// archive made it or an earlier run or anyone else did, is never written through, and entries
// that would pass through one are skipped. The destination itself may be a link.
class Extraction {
 public:
  Extraction(const ArchiveStream& in, const std::string& destDir, bool replaceLinks = false,
             bool assumeEmpty = false)
      : in_(in),
        a_(in.a),
        dest_(cleanPath(destDir)),
        pid_(::getpid()),
        replaceLinks_(replaceLinks),
        assumeEmpty_(assumeEmpty) {}
  Extraction(const ArchiveStream& in, const std::string& destDir, const UnpackOptions& options)
      : Extraction(in, destDir, options.replaceLinks) {
    tree_ = options.tree;
    shownDest_ = options.shownDest.empty() ? dest_ : cleanPath(options.shownDest);
    room_ = options.room;
    shape_ = options.shape;
  }

  // Where a count() met an entry of another kind than the archive's (a directory where the
  // archive has a file or a link, a file or a link where it has a directory, or a link on the
  // way to an entry): the first such target.
  std::optional<std::string> clash;

  Status apply(struct archive_entry* entry) {
    std::string target;
    std::optional<std::string_view> rel;
    if (Status s = locate(entry, target, rel); !s || !rel) return s;
    mode_t perm = archive_entry_perm(entry) & 0777;
    const auto type = archive_entry_filetype(entry);
    const bool dirEntry =
        type == AE_IFDIR ||
        (type == AE_IFREG && std::string_view(archive_entry_pathname(entry)).ends_with('/'));
    if (!tree_.empty() && !rel->empty()) {
      std::string_view inTree = *rel;
      if (inTree == tree_) {
        inTree = {};
      } else if (inTree.size() > tree_.size() && inTree.starts_with(tree_) &&
                 inTree[tree_.size()] == '/') {
        inTree.remove_prefix(tree_.size() + 1);
      } else {
        return Error(
            format("%s lies outside %s", joinPath(shownDest_, *rel), joinPath(shownDest_, tree_)),
            Errc::kArchive);
      }
      if (shape_ != nullptr && !inTree.empty() &&
          (type == AE_IFREG || type == AE_IFDIR || type == AE_IFLNK)) {
        shape_->add(inTree, dirEntry);
      }
    }

    switch (type) {
      case AE_IFREG:
        if (dirEntry) return makeDir(target, *rel, perm);  // old-style directory
        return writeFile(target, *rel, perm, entry);
      case AE_IFDIR:
        return makeDir(target, *rel, perm);
      case AE_IFLNK:
        if (Status s = take(0, 1); !s) return errorf("创建文件失败: %v", s.error());
        makeLink(*rel, archive_entry_symlink(entry));
        return {};
      default:
        return {};  // devices, FIFOs, sockets
    }
  }

  // Counts into `room` what apply() would take for `entry` and what it would give back, without
  // writing anything.
  Status count(struct archive_entry* entry, RoomCounter& room) {
    std::string target;
    std::optional<std::string_view> rel;
    if (Status s = locate(entry, target, rel); !s || !rel) return s;
    if (room.belowNewLink(*rel)) return {};  // extraction will not go through it
    if (!clash && !rel->empty()) {
      const bool dirEntry = archive_entry_filetype(entry) == AE_IFDIR ||
                            (archive_entry_filetype(entry) == AE_IFREG &&
                             std::string_view(archive_entry_pathname(entry)).ends_with('/'));
      const auto type = archive_entry_filetype(entry);
      if (dirEntry || type == AE_IFREG || type == AE_IFLNK) {
        struct stat st;
        const Found found = lookUp(*rel, st);
        if (found == Found::kThroughLink ||
            (found == Found::kEntry && S_ISDIR(st.st_mode) != dirEntry)) {
          clash = target;
        }
      }
    }
    switch (archive_entry_filetype(entry)) {
      case AE_IFREG:
        if (std::string_view(archive_entry_pathname(entry)).ends_with('/')) {
          countDir(*rel, room);
        } else {
          countFile(*rel, archive_entry_size(entry), room);
        }
        return {};
      case AE_IFDIR:
        countDir(*rel, room);
        return {};
      case AE_IFLNK: {
        const char* content = archive_entry_symlink(entry);
        countLink(*rel, content != nullptr ? std::strlen(content) : 0, room);
        return {};
      }
      default:
        return {};
    }
  }

 private:
  enum class Reached { kOpened, kThroughLink, kMissing };

  // The entry's target and its part below the destination (nothing for an entry that is skipped:
  // a hard link, or a name that climbs out). A name over the limit is an error.
  Status locate(struct archive_entry* entry, std::string& target,
                std::optional<std::string_view>& rel) const {
    const char* rawName = archive_entry_pathname(entry);
    std::string_view name = rawName != nullptr ? rawName : "";
    if (name.size() > kMaxNameLength) {
      return errorf(Errc::kArchive,
                    "读取 tar 头失败: entry name of %d bytes is longer than the limit of %d: %s...",
                    name.size(), kMaxNameLength, name.substr(0, 64));
    }
    rel.reset();
    if (archive_entry_hardlink(entry) != nullptr) return {};
    target = joinPath(dest_, name);
    rel = relative(target);  // nothing when it climbs out of the destination
    return {};
  }

  // What reaching the directories above `rel` would create: those that do not exist yet and that
  // no earlier entry made, one block and one inode each.
  void countParents(std::string_view rel, RoomCounter& room) {
    for (size_t slash = rel.rfind('/'); slash != std::string_view::npos && slash > 0;
         slash = rel.rfind('/', slash - 1)) {
      const std::string_view dir = rel.substr(0, slash);
      struct stat st;
      if (room.newDirs.count(dir) != 0) return;
      const Found found = lookUp(dir, st);
      if (found == Found::kEntry || found == Found::kThroughLink) return;
      room.newDirs.emplace(dir);
      room.take(int64_t(room.blockSize), 1);
    }
  }

  // What is at `rel`, reached as apply() would reach it; `st` is its status when found.
  enum class Found { kEntry, kNothing, kNoParent, kThroughLink };
  Found lookUp(std::string_view rel, struct stat& st) {
    if (assumeEmpty_)
      return rel.find('/') == std::string_view::npos ? Found::kNothing : Found::kNoParent;
    Result<Parent> parent = reachParent(rel, false, 0);
    if (!parent || parent.value().how == Reached::kThroughLink) return Found::kThroughLink;
    if (parent.value().how == Reached::kMissing) return Found::kNoParent;
    const std::string leaf(parent.value().leaf);
    if (::fstatat(parent.value().fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Found::kNothing;
    }
    return Found::kEntry;
  }

  void countDir(std::string_view rel, RoomCounter& room) {
    if (rel.empty() || room.newDirs.count(rel) != 0) return;
    struct stat st;
    const Found found = lookUp(rel, st);
    if (found == Found::kEntry || found == Found::kThroughLink) return;
    if (found == Found::kNoParent) countParents(rel, room);
    room.newDirs.emplace(rel);
    room.take(int64_t(room.blockSize), 1);
  }

  void countFile(std::string_view rel, int64_t size, RoomCounter& room) {
    if (rel.empty()) return;  // the destination itself: extraction fails there
    struct stat st;
    const Found found = lookUp(rel, st);
    if (found == Found::kThroughLink) return;
    if (found == Found::kEntry && !S_ISREG(st.st_mode) && !(replaceLinks_ && S_ISLNK(st.st_mode))) {
      return;  // skipped, or a failure
    }
    if (found == Found::kNoParent) countParents(rel, room);
    const int64_t bs = int64_t(room.blockSize);
    room.take((std::max<int64_t>(size, 0) + bs - 1) / bs * bs, 1);
    // The old file goes when the new one is renamed over it, unless another name holds it.
    if (found == Found::kEntry && S_ISREG(st.st_mode) && st.st_nlink == 1) {
      room.giveBack(int64_t(st.st_blocks) * 512, 1);
    }
  }

  void countLink(std::string_view rel, size_t contentLength, RoomCounter& room) {
    if (rel.empty()) return;
    struct stat st;
    const Found found = lookUp(rel, st);
    // A link is made only where its directory exists already or an earlier entry made it.
    if (found == Found::kNoParent) {
      const size_t slash = rel.rfind('/');
      if (slash == std::string_view::npos || room.newDirs.count(rel.substr(0, slash)) == 0) return;
    } else if (found != Found::kNothing) {
      return;
    }
    // Short targets live in the inode itself (ext4: under 60 bytes).
    room.take(contentLength < 60 ? 0 : int64_t(room.blockSize), 1);
    room.newLinks.emplace(rel);
  }

  struct Parent {
    Reached how = Reached::kMissing;
    int fd = -1;            // the parent directory when opened; owned by the extraction
    std::string_view leaf;  // the entry's last component ("" for the destination itself)
  };

  // The part of `target` below the destination, or nothing when it lies outside.
  std::optional<std::string_view> relative(const std::string& target) const {
    std::string_view t = target;
    if (target == dest_) return std::string_view();
    if (dest_ == ".") {
      if (t == ".." || t.starts_with("../")) return std::nullopt;
      return t;
    }
    if (dest_ == "/") return t.substr(1);
    if (t.size() > dest_.size() && t.starts_with(dest_) && t[dest_.size()] == '/') {
      return t.substr(dest_.size() + 1);
    }
    return std::nullopt;
  }

  std::string pathOf(std::string_view rel) const { return joinPath(dest_, rel); }

  // Opens the destination, creating it with its parents (0755) when `create` is set.
  Result<Reached> openRoot(bool create) {
    if (root_.valid()) return Reached::kOpened;
    root_.reset(::open(dest_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root_.valid()) return Reached::kOpened;
    if (errno != ENOENT) return sysError("open", dest_);
    if (!create) return Reached::kMissing;
    if (Status s = mkdirAll(dest_, 0755); !s) return s.error();
    root_.reset(::open(dest_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root_.valid()) return sysError("open", dest_);
    return Reached::kOpened;
  }

  // Walks to the directory that holds the last component of `rel`, creating missing directories
  // with `mode` when `create` is set. The last directory reached is kept for the next entry,
  // since entries of one directory usually follow one another.
  Result<Parent> reachParent(std::string_view rel, bool create, mode_t mode) {
    Result<Reached> root = openRoot(create);
    if (!root) return root.error();
    if (root.value() != Reached::kOpened) return Parent{root.value(), -1, {}};
    size_t slash = rel.rfind('/');
    std::string_view dirs = slash == std::string_view::npos ? "" : rel.substr(0, slash);
    std::string_view leaf = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    if (dirs.empty()) return Parent{Reached::kOpened, root_.get(), leaf};
    if (cached_.valid() && dirs == cachedDirs_)
      return Parent{Reached::kOpened, cached_.get(), leaf};

    Result<Walk> walk = walkBelow(root_.get(), dest_, dirs, {.create = create, .mode = mode});
    if (!walk) return walk.error();
    switch (walk.value().end) {
      case WalkEnd::kReached:
        break;
      case WalkEnd::kMissing:
        return Parent{Reached::kMissing, -1, {}};
      case WalkEnd::kLink:
        return Parent{Reached::kThroughLink, -1, {}};
      case WalkEnd::kNotDir:
        return sysError("mkdir", walk.value().path, ENOTDIR);
    }
    UniqueFd dir = std::move(walk.value().dir);
    cached_ = std::move(dir);
    cachedDirs_.assign(dirs);
    ++walks_;
    return Parent{Reached::kOpened, cached_.get(), leaf};
  }

  Status makeDir(const std::string& target, std::string_view rel, mode_t perm) {
    Result<Parent> parent = reachParent(rel, true, perm);
    if (!parent) return errorf("创建目录失败: %v", parent.error());
    const Parent& p = parent.value();
    if (p.how != Reached::kOpened || p.leaf.empty()) return {};
    const std::string leaf(p.leaf);
    if (Status s = take(0, 1); !s) return errorf("创建目录失败: %v", s.error());
    if (::mkdirat(p.fd, leaf.c_str(), perm) == 0) return {};
    int err = errno;
    struct stat st;
    if (err == EEXIST && ::fstatat(p.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return {};  // kept as it is
      err = ENOTDIR;
    }
    return errorf("创建目录失败: %v", sysError("mkdir", target, err));
  }

  // Writes the entry's data under a temporary name in the target's directory and renames it over
  // the target: a program running from the old file keeps its copy, a loaded library is never
  // rewritten under its user, and no process sees a partly written file under the final name.
  // A replaced file's mode and owner carry over; a new one gets the entry's bits.
  Status writeFile(const std::string& target, std::string_view rel, mode_t perm,
                   struct archive_entry* entry) {
    if (rel.empty()) return errorf("创建文件失败: %v", sysError("open", target, EISDIR));
    Result<Parent> parent = reachParent(rel, true, 0755);
    if (!parent) return errorf("创建父目录失败: %v", parent.error());
    const Parent& p = parent.value();
    if (p.how != Reached::kOpened) return {};
    sweepOnce(p.fd);
    const std::string leaf(p.leaf);

    struct stat old;
    bool replacing = false;
    if (::fstatat(p.fd, leaf.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(old.st_mode)) {
        if (!replaceLinks_) return {};  // a link of this name is left alone
      } else if (S_ISDIR(old.st_mode)) {
        return errorf("创建文件失败: %v", sysError("open", target, EISDIR));
      } else if (!S_ISREG(old.st_mode)) {
        return errorf("创建文件失败: open %s: not a regular file", target);
      } else {
        replacing = true;
      }
    } else if (errno != ENOENT) {
      return errorf("创建文件失败: %v", sysError("open", target));
    }

    // While the data is written nobody gets more access to it than the old file or the entry
    // gives; the old file's mode and owner are set once it is complete.
    if (Status s = take(0, 1); !s) return errorf("创建文件失败: %v", s.error());
    TempFile tmp(p.fd);
    if (Status s = tmp.create(replacing ? perm & old.st_mode & 0777 : perm, pid_); !s) {
      return errorf("创建文件失败: %v", sysError("open", target, s.code().value()));
    }
    // The data is written straight from the decoded stream's pieces. A sparse entry's holes
    // stay holes: the next piece is written at its offset, and a hole at the end is the file's
    // length.
    int64_t written = 0;
    for (;;) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      const int r = archive_read_data_block(a_, &block, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN || offset < written) return errorf("写入文件失败: %v", in_.fault());
      if (size == 0) continue;
      if (offset > written && ::lseek(tmp.fd(), off_t(offset), SEEK_SET) < 0) {
        return errorf("写入文件失败: %v", sysError("seek", target));
      }
      if (Status s = take(int64_t(size), 0); !s) return errorf("写入文件失败: %v", s.error());
      if (Status s = writeAll(tmp.fd(), {static_cast<const char*>(block), size}, target); !s) {
        return errorf("写入文件失败: %v", s.error());
      }
      written = offset + int64_t(size);
    }
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > written &&
        ::ftruncate(tmp.fd(), off_t(archive_entry_size(entry))) != 0) {
      return errorf("写入文件失败: %v", sysError("truncate", target));
    }
    if (replacing) {
      // Only what differs is set (usually nothing): each change is a metadata write. Owner
      // first: a change of owner clears the set-ID bits that the mode then restores.
      struct stat made;
      if (::fstat(tmp.fd(), &made) != 0)
        return errorf("创建文件失败: %v", sysError("stat", target));
      if ((made.st_uid != old.st_uid || made.st_gid != old.st_gid) &&
          ::fchown(tmp.fd(), old.st_uid, old.st_gid) != 0) {
        return errorf("创建文件失败: %v", sysError("chown", target));
      }
      if (((made.st_mode & 07777) != (old.st_mode & 07777) || made.st_uid != old.st_uid ||
           made.st_gid != old.st_gid) &&
          ::fchmod(tmp.fd(), old.st_mode & 07777) != 0) {
        return errorf("创建文件失败: %v", sysError("chmod", target));
      }
    }
    if (Status s = tmp.renameTo(leaf); !s) {
      return errorf("创建文件失败: %v", sysError("rename", target, s.code().value()));
    }
    return {};  // a close error is not reported
  }

  // Removes, once per directory that receives a file, the temporary names an earlier run left
  // there when it was cut off (killed, or the power lost) between creating one and renaming it.
  void sweepOnce(int dirFd) {
    if (dirFd == sweptFd_ && walks_ == sweptWalk_) return;
    sweptFd_ = dirFd;
    sweptWalk_ = walks_;
    struct stat st;
    if (::fstat(dirFd, &st) != 0 || !swept_.insert({st.st_dev, st.st_ino}).second) return;
    removeTempNames(dirFd);
  }

  // A failure is ignored: what is already at the target stays, and a link whose parent
  // directory does not exist is not made.
  void makeLink(std::string_view rel, const char* content) {
    if (rel.empty()) return;
    Result<Parent> parent = reachParent(rel, false, 0);
    if (!parent || parent.value().how != Reached::kOpened) return;
    const std::string leaf(parent.value().leaf);
    const int dir = parent.value().fd;
    if (::symlinkat(content != nullptr ? content : "", dir, leaf.c_str()) == 0 || errno != EEXIST ||
        !replaceLinks_) {
      return;
    }
    // Installing in place: the release's link replaces a file or a link of that name (made
    // beside it and renamed over it), never a directory.
    struct stat old;
    if (::fstatat(dir, leaf.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(old.st_mode)) {
      return;
    }
    const std::string tmp = format("%s%d-link", kTempPrefix, pid_);
    (void)::unlinkat(dir, tmp.c_str(), 0);
    if (::symlinkat(content != nullptr ? content : "", dir, tmp.c_str()) != 0) return;
    if (::renameat(dir, tmp.c_str(), dir, leaf.c_str()) != 0) (void)::unlinkat(dir, tmp.c_str(), 0);
  }

  // What the room rule says to `bytes` and `inodes` more.
  Status take(int64_t bytes, int64_t inodes) const {
    return room_ ? room_(bytes, inodes) : Status();
  }

  ArchiveStream in_;
  struct archive* a_;
  std::string dest_;
  std::string tree_;       // the one top directory allowed ("" for any)
  std::string shownDest_;  // the destination as messages name it
  std::function<Status(int64_t, int64_t)> room_;
  ReleaseShape* shape_ = nullptr;
  pid_t pid_;  // in temporary names
  UniqueFd root_;
  UniqueFd cached_;
  std::string cachedDirs_;
  bool replaceLinks_;   // installing in place: the release's files and links replace links
  bool assumeEmpty_;    // counting for an empty destination: nothing on the disk is looked at
  uint64_t walks_ = 0;  // how often cached_ was replaced: a descriptor number may come back
  int sweptFd_ = -1;
  uint64_t sweptWalk_ = 0;
  std::set<std::pair<dev_t, ino_t>> swept_;
};

// Opens the directory `path` for listing; a symbolic link there is refused, not followed.
Result<UniqueFd> openDirNoLink(const std::string& path, int flags) {
  UniqueFd fd(::open(path.c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.valid()) return fd;
  int err = errno;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return linkError("open " + path);
  }
  return sysError("open", path, err);
}

}  // namespace

Status extractTarGz(const std::string& archivePath, const std::string& destDir) {
  Result<UniqueFd> fd = openRegularFile(archivePath);
  if (!fd) return errorf("打开文件失败: %v", fd.error());
  return extractTarGz(fd.value().get(), archivePath, destDir);
}

namespace {

// The archive open as `fd`, read from its start with positional reads (its offset is not ours).
ArchiveSource fileSource(int fd, const std::string& path) {
  return [fd, &path, offset = int64_t(0)](char* buf, size_t n) mutable -> Result<size_t> {
    Result<size_t> got = preadSome(fd, buf, n, offset, path);
    if (got) offset += int64_t(got.value());
    return got;
  };
}

// Reads the tar entries of the gzip stream `source` one by one, handing each to `onEntry`, until
// the end of the archive or the first failure.
Status forEachEntry(
    const ArchiveSource& source, uint32_t maxRatio, std::span<char> input,
    const std::function<Status(const ArchiveStream&, struct archive_entry*)>& onEntry) {
  GzipReader gz(source, maxRatio, input);
  if (Status s = gz.start(); !s) return errorf("创建 gzip 读取器失败: %v", s.error());

  ArchivePtr a(archive_read_new(), archive_read_free);
  if (!a) return errorf("读取 tar 头失败: %v", Error("out of memory", errnoCode(ENOMEM)));
  const ArchiveStream in{a.get(), &gz};
  // Tar only (GNU and pax come with it); an empty tar stream is an empty archive.
  if (archive_read_support_format_tar(a.get()) != ARCHIVE_OK ||
      archive_read_support_format_empty(a.get()) != ARCHIVE_OK ||
      archive_read_open(a.get(), &gz, nullptr, readDecoded, nullptr) != ARCHIVE_OK) {
    return errorf("读取 tar 头失败: %v", in.fault());
  }
  for (;;) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) return {};
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return errorf("读取 tar 头失败: %v", in.fault());
    if (Status s = onEntry(in, entry); !s) return s;
  }
}

Status forEachEntry(
    int archiveFd, const std::string& archivePath,
    const std::function<Status(const ArchiveStream&, struct archive_entry*)>& onEntry) {
  return forEachEntry(fileSource(archiveFd, archivePath), 0, {}, onEntry);
}

}  // namespace

Status extractTarGz(int archiveFd, const std::string& archivePath, const std::string& destDir,
                    bool replaceLinks) {
  UnpackOptions options;
  options.replaceLinks = replaceLinks;
  return extractFrom(fileSource(archiveFd, archivePath), destDir, options);
}

Status extractFrom(const ArchiveSource& source, const std::string& destDir,
                   const UnpackOptions& options) {
  std::optional<Extraction> extraction;
  return forEachEntry(source, options.maxRatio, options.input,
                      [&](const ArchiveStream& in, struct archive_entry* e) {
                        if (!extraction) extraction.emplace(in, destDir, options);
                        return extraction->apply(e);
                      });
}

Result<ArchiveSurvey> surveyArchive(int archiveFd, const std::string& archivePath,
                                    const std::string& destDir, std::string_view tree,
                                    uint64_t blockSize) {
  const uint64_t bs = std::max<uint64_t>(blockSize, 512);
  RoomCounter inPlace(bs), fresh(bs);
  ArchiveSurvey survey;
  std::optional<Extraction> live, empty;
  const std::string dest = cleanPath(destDir);
  Status s =
      forEachEntry(archiveFd, archivePath, [&](const ArchiveStream& in, struct archive_entry* e) {
        if (!live) {
          live.emplace(in, destDir, true);
          empty.emplace(in, destDir, false, true);
        }
        if (Status c = live->count(e, inPlace); !c) return c;
        if (Status c = empty->count(e, fresh); !c) return c;
        if (archive_entry_hardlink(e) != nullptr) return Status();
        const char* raw = archive_entry_pathname(e);
        const std::string target = joinPath(dest, raw != nullptr ? raw : "");
        if (target == dest) return Status();
        if (!(dest == "/" || target.starts_with(dest + "/"))) return Status();  // skipped: outside
        std::string_view rel = std::string_view(target).substr(dest == "/" ? 1 : dest.size() + 1);
        const auto type = archive_entry_filetype(e);
        if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) return Status();
        const bool dirEntry =
            type == AE_IFDIR || (type == AE_IFREG && std::string_view(raw).ends_with('/'));
        if (!tree.empty()) {
          if (rel == tree) {
            rel = {};
          } else if (rel.starts_with(tree) && rel.size() > tree.size() && rel[tree.size()] == '/') {
            rel.remove_prefix(tree.size() + 1);
          } else {
            if (!survey.outside) survey.outside = target;
            return Status();
          }
        }
        if (!rel.empty()) survey.shape.add(rel, dirEntry);
        return Status();
      });
  if (!s) return s.error();
  survey.inPlace = inPlace.result();
  survey.fresh = fresh.result();
  survey.clash = live ? live->clash : std::nullopt;
  return survey;
}

RoomNeed then(const RoomNeed& first, const RoomNeed& second) {
  RoomNeed r;
  r.peakBytes = std::max(first.peakBytes, first.netBytes + second.peakBytes);
  r.netBytes = first.netBytes + second.netBytes;
  r.peakInodes = std::max(first.peakInodes, first.netInodes + second.peakInodes);
  r.netInodes = first.netInodes + second.netInodes;
  return r;
}

std::optional<RoomNeed> roomBoundFromTrailer(int archiveFd, uint64_t blockSize) {
  struct stat st;
  unsigned char trailer[4];
  if (::fstat(archiveFd, &st) != 0 || st.st_size < 18 + 4 ||
      ::pread(archiveFd, trailer, 4, st.st_size - 4) != 4) {
    return std::nullopt;
  }
  const uint64_t isize = uint64_t(trailer[0]) | uint64_t(trailer[1]) << 8 |
                         uint64_t(trailer[2]) << 16 | uint64_t(trailer[3]) << 24;
  // Deflate never grows data by more than 5 bytes per 64 KiB block, so a single member's stream
  // is hardly smaller than the file; a tar stream is whole 512-byte blocks.
  const uint64_t compressed = uint64_t(st.st_size);
  if (isize % 512 != 0 || isize + compressed / 8192 + 1024 < compressed) return std::nullopt;
  const uint64_t factor = std::max<uint64_t>(blockSize, 512) / 512;
  RoomNeed r;
  r.peakBytes = r.netBytes = int64_t(isize * factor);
  r.peakInodes = r.netInodes = int64_t(isize / 512);
  return r;
}

Result<RoomNeed> roomByHeaders(int archiveFd, const std::string& archivePath,
                               const std::string& destDir, uint64_t blockSize) {
  RoomCounter room(std::max<uint64_t>(blockSize, 512));
  std::optional<Extraction> extraction;
  Status s =
      forEachEntry(archiveFd, archivePath, [&](const ArchiveStream& in, struct archive_entry* e) {
        if (!extraction) extraction.emplace(in, destDir);
        return extraction->count(e, room);
      });
  if (!s) return s.error();
  return room.result();
}

Status moveBinFiles(const std::string& srcDir, const std::string& dstDir) {
  Result<UniqueFd> src = openDirNoLink(srcDir, O_RDONLY);
  if (!src) return src.error();
  Result<std::vector<DirEntry>> entries = readDirSorted(src.value().get(), srcDir);
  if (!entries) return entries.status();
  UniqueFd dst;  // opened at the first file to move
  for (const DirEntry& e : entries.value()) {
    if (e.isDir || e.name.starts_with('.')) continue;
    if (!dst.valid()) {
      Result<UniqueFd> opened = openDirNoLink(dstDir, O_PATH);
      if (!opened) return opened.error();
      dst = std::move(opened.value());
    }
    if (::renameat(src.value().get(), e.name.c_str(), dst.get(), e.name.c_str()) != 0) {
      return sysError("rename", joinPath(srcDir, e.name) + " " + joinPath(dstDir, e.name));
    }
  }
  return {};
}

Status setBinPermissions(const std::string& dir) {
  Result<UniqueFd> fd = openDirNoLink(dir, O_RDONLY);
  if (!fd) return fd.error();
  Result<std::vector<DirEntry>> entries = readDirSorted(fd.value().get(), dir);
  if (!entries) return entries.status();
  for (const DirEntry& e : entries.value()) {
    if (e.isDir) continue;
    struct stat st;
    int at = fd.value().get();
    if (::fstatat(at, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      continue;  // a link has no mode of its own, and what it points to is not ours to change
    }
    if (::fchmodat(at, e.name.c_str(), 0755, AT_SYMLINK_NOFOLLOW) != 0) {
      return sysError("chmod", joinPath(dir, e.name));
    }
  }
  return {};
}

}  // namespace velmora
