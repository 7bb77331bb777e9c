#include "extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "fs.h"
#include "gzip_inflate.h"

namespace velmora {
namespace {

constexpr size_t kInputSize = 128 * 1024;
constexpr size_t kOutputSize = 256 * 1024;
constexpr size_t kCopySize = 256 * 1024;
// The longest entry name taken: the platform's limit for a path, its terminating NUL excluded.
constexpr size_t kMaxNameLength = PATH_MAX - 1;

// Decodes a gzip file in large steps (concatenated members included). A fault in the compressed
// data is held back until the bytes decoded before it have been handed out, so the tar reader
// meets it only if it reads that far; what lies past the tar end marker is never looked at.
class GzipReader {
 public:
  GzipReader(int fd, std::string path)
      : fd_(fd), path_(std::move(path)), in_(new char[kInputSize]), out_(new char[kOutputSize]) {}
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Reads the first member's header; decoded bytes that come with it wait for next().
  Status start() {
    while (!gz_.headerRead() && !error_ && !finished_) step();
    if (gz_.headerRead()) return {};
    return Error(error_ ? *error_ : "gzip: invalid header", Errc::kArchive);
  }

  // The next decoded bytes: their count, 0 at the end of the stream, -1 on a fault (error()).
  ssize_t next(const void** data) {
    while (ready_ < kOutputSize && !error_ && !finished_) step();
    if (ready_ > 0) {
      *data = out_.get();
      ssize_t n = ssize_t(ready_);
      ready_ = 0;
      return n;
    }
    return error_ ? -1 : 0;
  }

  const std::string& error() const { return *error_; }

 private:
  // One read of compressed input or one call of the decoder.
  void step() {
    if (inPos_ == inLen_ && !inputEnd_) {
      ssize_t n = ::pread(fd_, in_.get(), kInputSize, offset_);
      if (n < 0) {
        if (errno != EINTR) error_ = sysError("read", path_).message;
      } else if (n == 0) {
        inputEnd_ = true;
      } else {
        offset_ += n;
        inPos_ = 0;
        inLen_ = size_t(n);
      }
      return;
    }
    Result<GzipInflater::Progress> r = gz_.inflate({in_.get() + inPos_, inLen_ - inPos_},
                                                   {out_.get() + ready_, kOutputSize - ready_});
    if (!r) {
      error_ = r.message();
      return;
    }
    if (r.value().consumed == 0 && r.value().produced == 0 && inPos_ < inLen_) {
      error_ = "gzip: the decoder made no progress";  // never loop on the same input
      return;
    }
    inPos_ += r.value().consumed;
    ready_ += r.value().produced;
    if (inputEnd_ && inPos_ == inLen_ && r.value().produced == 0) {
      if (Status s = gz_.finish(); !s) {
        error_ = s.message();
      } else {
        finished_ = true;
      }
    }
  }

  int fd_;
  off_t offset_ = 0;  // positional reads: the descriptor's own offset is not ours
  std::string path_;
  std::unique_ptr<char[]> in_;
  std::unique_ptr<char[]> out_;
  GzipInflater gz_;
  size_t inPos_ = 0, inLen_ = 0, ready_ = 0;
  bool inputEnd_ = false;
  bool finished_ = false;
  std::optional<std::string> error_;
};

la_ssize_t readDecoded(struct archive* a, void* client, const void** data) {
  auto* gz = static_cast<GzipReader*>(client);
  ssize_t n = gz->next(data);
  if (n < 0) archive_set_error(a, EIO, "%s", gz->error().c_str());
  return n;
}

// libarchive's account of a fault in the archive (or in the gzip stream under it).
Error archiveError(struct archive* a) {
  const char* text = archive_error_string(a);
  return Error(text != nullptr ? text : "unknown error", Errc::kArchive);
}

using ArchivePtr = std::unique_ptr<struct archive, int (*)(struct archive*)>;

// One run of extractTarGz. Every entry is reached from the destination directory one component
// at a time without following a symbolic link: a link below the destination, whether this
// archive made it or an earlier run or anyone else did, is never written through, and entries
// that would pass through one are skipped. The destination itself may be a link.
class Extraction {
 public:
  Extraction(struct archive* a, const std::string& destDir)
      : a_(a), dest_(cleanPath(destDir)), buf_(new char[kCopySize]) {}

  Status apply(struct archive_entry* entry) {
    const char* rawName = archive_entry_pathname(entry);
    std::string_view name = rawName != nullptr ? rawName : "";
    if (name.size() > kMaxNameLength) {
      return errorf(Errc::kArchive,
                    "读取 tar 头失败: entry name of %d bytes is longer than the limit of %d: %s...",
                    name.size(), kMaxNameLength, name.substr(0, 64));
    }
    if (archive_entry_hardlink(entry) != nullptr) return {};
    std::string target = joinPath(dest_, name);
    std::optional<std::string_view> rel = relative(target);
    if (!rel) return {};  // climbs out of the destination
    mode_t perm = archive_entry_perm(entry) & 0777;

    switch (archive_entry_filetype(entry)) {
      case AE_IFREG:
        if (name.ends_with('/')) return makeDir(target, *rel, perm);  // old-style directory
        return writeFile(target, *rel, perm);
      case AE_IFDIR:
        return makeDir(target, *rel, perm);
      case AE_IFLNK:
        makeLink(*rel, archive_entry_symlink(entry));
        return {};
      default:
        return {};  // devices, FIFOs, sockets
    }
  }

 private:
  enum class Reached { kOpened, kThroughLink, kMissing };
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

    UniqueFd dir;
    int at = root_.get();
    size_t end = 0;
    for (std::string_view part : split(dirs, '/')) {
      end += part.size();
      const std::string name(part);
      UniqueFd next(::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next.valid() && errno == ENOENT) {
        if (!create) return Parent{Reached::kMissing, -1, {}};
        if (::mkdirat(at, name.c_str(), mode) != 0 && errno != EEXIST) {
          return sysError("mkdir", pathOf(dirs.substr(0, end)));
        }
        next.reset(::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      }
      if (!next.valid()) {
        int err = errno;
        struct stat st;
        if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
          return Parent{Reached::kThroughLink, -1, {}};
        }
        return sysError("mkdir", pathOf(dirs.substr(0, end)), err == ELOOP ? ENOTDIR : err);
      }
      dir = std::move(next);
      at = dir.get();
      ++end;  // the separator
    }
    cached_ = std::move(dir);
    cachedDirs_.assign(dirs);
    return Parent{Reached::kOpened, cached_.get(), leaf};
  }

  Status makeDir(const std::string& target, std::string_view rel, mode_t perm) {
    Result<Parent> parent = reachParent(rel, true, perm);
    if (!parent) return errorf("创建目录失败: %v", parent.error());
    const Parent& p = parent.value();
    if (p.how != Reached::kOpened || p.leaf.empty()) return {};
    const std::string leaf(p.leaf);
    if (::mkdirat(p.fd, leaf.c_str(), perm) == 0) return {};
    int err = errno;
    struct stat st;
    if (err == EEXIST && ::fstatat(p.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return {};  // kept as it is
      err = ENOTDIR;
    }
    return errorf("创建目录失败: %v", sysError("mkdir", target, err));
  }

  Status writeFile(const std::string& target, std::string_view rel, mode_t perm) {
    if (rel.empty()) return errorf("创建文件失败: %v", sysError("open", target, EISDIR));
    Result<Parent> parent = reachParent(rel, true, 0755);
    if (!parent) return errorf("创建父目录失败: %v", parent.error());
    const Parent& p = parent.value();
    if (p.how != Reached::kOpened) return {};
    // O_NOFOLLOW: a link of this name is left alone; O_NONBLOCK: a FIFO of this name fails
    // instead of waiting for a reader.
    UniqueFd out(::openat(p.fd, std::string(p.leaf).c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                          perm));
    if (!out.valid()) {
      if (errno == ELOOP) return {};
      return errorf("创建文件失败: %v", sysError("open", target));
    }
    struct stat st;
    if (::fstat(out.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return errorf("创建文件失败: open %s: not a regular file", target);
    }
    for (;;) {
      la_ssize_t n = archive_read_data(a_, buf_.get(), kCopySize);
      if (n == 0) break;
      if (n < 0) return errorf("写入文件失败: %v", archiveError(a_));
      if (Status s = writeAll(out.get(), {buf_.get(), size_t(n)}, target); !s) {
        return errorf("写入文件失败: %v", s.error());
      }
    }
    return {};  // a close error is not reported
  }

  // A failure is ignored: what is already at the target stays, and a link whose parent
  // directory does not exist is not made.
  void makeLink(std::string_view rel, const char* content) {
    if (rel.empty()) return;
    Result<Parent> parent = reachParent(rel, false, 0);
    if (!parent || parent.value().how != Reached::kOpened) return;
    (void)::symlinkat(content != nullptr ? content : "", parent.value().fd,
                      std::string(parent.value().leaf).c_str());
  }

  struct archive* a_;
  std::string dest_;
  std::unique_ptr<char[]> buf_;
  UniqueFd root_;
  UniqueFd cached_;
  std::string cachedDirs_;
};

// Opens the directory `path` for listing; a symbolic link there is refused, not followed.
Result<UniqueFd> openDirNoLink(const std::string& path, int flags) {
  UniqueFd fd(::open(path.c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.valid()) return fd;
  int err = errno;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return Error(format("open %s: is a symbolic link", path), errnoCode(ELOOP));
  }
  return sysError("open", path, err);
}

}  // namespace

Status extractTarGz(const std::string& archivePath, const std::string& destDir) {
  Result<UniqueFd> fd = openRegularFile(archivePath);
  if (!fd) return errorf("打开文件失败: %v", fd.error());
  return extractTarGz(fd.value().get(), archivePath, destDir);
}

Status extractTarGz(int archiveFd, const std::string& archivePath, const std::string& destDir) {
  GzipReader gz(archiveFd, archivePath);
  if (Status s = gz.start(); !s) return errorf("创建 gzip 读取器失败: %v", s.error());

  ArchivePtr a(archive_read_new(), archive_read_free);
  if (!a) return errorf("读取 tar 头失败: %v", Error("out of memory", errnoCode(ENOMEM)));
  // Tar only (GNU and pax come with it); an empty tar stream is an empty archive.
  if (archive_read_support_format_tar(a.get()) != ARCHIVE_OK ||
      archive_read_support_format_empty(a.get()) != ARCHIVE_OK ||
      archive_read_open(a.get(), &gz, nullptr, readDecoded, nullptr) != ARCHIVE_OK) {
    return errorf("读取 tar 头失败: %v", archiveError(a.get()));
  }

  Extraction extraction(a.get(), destDir);
  for (;;) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) return {};
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      return errorf("读取 tar 头失败: %v", archiveError(a.get()));
    }
    if (Status s = extraction.apply(entry); !s) return s;
  }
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
