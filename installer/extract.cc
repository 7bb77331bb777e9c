#include "extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "fs.h"

namespace velmora {
namespace {

constexpr size_t kBufferSize = 64 * 1024;

// Decodes a gzip file in fixed-size steps (concatenated members included). A fault in the
// compressed data is held back until the bytes decoded before it have been handed out, so the tar
// reader meets it only if it reads that far; what lies past the tar end marker is never looked at.
class GzipReader {
 public:
  GzipReader(int fd, std::string path)
      : fd_(fd),
        path_(std::move(path)),
        in_(new unsigned char[kBufferSize]),
        out_(new unsigned char[kBufferSize]) {}
  ~GzipReader() {
    if (initialized_) inflateEnd(&zs_);
  }
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Reads the first member's header; decoded bytes that come with it wait for next().
  Status start() {
    if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) return Error{"gzip: out of memory"};
    initialized_ = true;
    beginMember();
    fill();
    if (headerSeen_) return {};
    return Error{failed_ ? error_ : "gzip: invalid header"};
  }

  // The next decoded bytes: their count, 0 at the end of the stream, -1 on a fault (error()).
  ssize_t next(const void** data) {
    if (ready_ == 0 && !failed_ && !finished_) fill();
    if (ready_ > 0) {
      *data = out_.get();
      ssize_t n = ssize_t(ready_);
      ready_ = 0;
      return n;
    }
    return failed_ ? -1 : 0;
  }

  const std::string& error() const { return error_; }

 private:
  void beginMember() {
    header_ = gz_header{};
    inflateGetHeader(&zs_, &header_);
    memberEnd_ = false;
  }

  void fail(std::string message) {
    failed_ = true;
    error_ = std::move(message);
  }

  // Decodes into the output buffer until it is full, the stream ends or a fault is met.
  void fill() {
    zs_.next_out = out_.get();
    zs_.avail_out = kBufferSize;
    while (zs_.avail_out > 0 && !failed_ && !finished_) {
      if (zs_.avail_in == 0 && !inputEnd_) {
        ssize_t n = ::read(fd_, in_.get(), kBufferSize);
        if (n < 0) {
          if (errno == EINTR) continue;
          fail(sysError("read", path_).message);
        } else if (n == 0) {
          inputEnd_ = true;
        } else {
          zs_.next_in = in_.get();
          zs_.avail_in = uInt(n);
          inputSeen_ = true;
        }
        continue;
      }
      if (memberEnd_) {
        if (zs_.avail_in == 0) {
          finished_ = true;  // the input ended right after a member
        } else {
          inflateReset(&zs_);  // another member follows
          beginMember();
        }
        continue;
      }
      if (zs_.avail_in == 0) {
        fail(inputSeen_ ? "unexpected EOF" : "EOF");
        break;
      }
      int rc = inflate(&zs_, Z_NO_FLUSH);
      if (header_.done == 1) headerSeen_ = true;
      switch (rc) {
        case Z_OK:
        case Z_BUF_ERROR:
          break;
        case Z_STREAM_END:
          memberEnd_ = true;
          break;
        case Z_MEM_ERROR:
          fail("gzip: out of memory");
          break;
        default:
          if (header_.done != 1) {
            fail("gzip: invalid header");
          } else {
            fail(std::string("gzip: ") + (zs_.msg != nullptr ? zs_.msg : "invalid data"));
          }
      }
    }
    ready_ = kBufferSize - zs_.avail_out;
  }

  int fd_;
  std::string path_;
  std::unique_ptr<unsigned char[]> in_;
  std::unique_ptr<unsigned char[]> out_;
  z_stream zs_{};
  gz_header header_{};
  bool initialized_ = false;
  bool inputSeen_ = false;
  bool inputEnd_ = false;
  bool headerSeen_ = false;
  bool memberEnd_ = false;
  bool finished_ = false;
  bool failed_ = false;
  std::string error_;
  size_t ready_ = 0;
};

la_ssize_t readDecoded(struct archive* a, void* client, const void** data) {
  auto* gz = static_cast<GzipReader*>(client);
  ssize_t n = gz->next(data);
  if (n < 0) archive_set_error(a, EIO, "%s", gz->error().c_str());
  return n;
}

std::string archiveError(struct archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown error";
}

using ArchivePtr = std::unique_ptr<struct archive, int (*)(struct archive*)>;

std::string parentDir(const std::string& cleaned) {
  size_t slash = cleaned.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : cleaned.substr(0, slash);
}

// One run of extractTarGz: where entries may go, and the links it has made so far.
class Extraction {
 public:
  Extraction(struct archive* a, const std::string& destDir)
      : a_(a), dest_(cleanPath(destDir)), buf_(new char[kBufferSize]) {}

  Status apply(struct archive_entry* entry) {
    if (archive_entry_hardlink(entry) != nullptr) return {};
    const char* rawName = archive_entry_pathname(entry);
    std::string_view name = rawName != nullptr ? rawName : "";
    std::string target = joinPath(dest_, name);
    if (!inside(target) || throughCreatedLink(target)) return {};
    mode_t perm = archive_entry_perm(entry) & 0777;

    switch (archive_entry_filetype(entry)) {
      case AE_IFREG:
        if (name.ends_with('/')) return makeDir(target, perm);  // old-style directory
        return writeFile(target, perm);
      case AE_IFDIR:
        return makeDir(target, perm);
      case AE_IFLNK: {
        const char* link = archive_entry_symlink(entry);
        if (::symlink(link != nullptr ? link : "", target.c_str()) == 0) {
          createdLinks_.insert(target);
        }
        return {};
      }
      default:
        return {};  // devices, FIFOs, sockets
    }
  }

 private:
  bool inside(const std::string& target) const {
    if (dest_ == ".") return target != ".." && !target.starts_with("../");
    if (dest_ == "/" || target == dest_) return true;
    return target.size() > dest_.size() && target.starts_with(dest_) && target[dest_.size()] == '/';
  }

  // True when `target` is, or lies below, a symbolic link this extraction created: writing there
  // would go wherever the archive pointed that link.
  bool throughCreatedLink(const std::string& target) const {
    if (createdLinks_.empty()) return false;
    std::string path = target;
    for (;;) {
      if (createdLinks_.count(path) != 0) return true;
      size_t slash = path.rfind('/');
      if (slash == std::string::npos || slash == 0) return false;
      path.resize(slash);
    }
  }

  Status makeDir(const std::string& target, mode_t perm) {
    if (Status s = mkdirAll(target, perm); !s) return errorf("创建目录失败: %v", s.error());
    return {};
  }

  Status writeFile(const std::string& target, mode_t perm) {
    if (Status s = mkdirAll(parentDir(target), 0755); !s) {
      return errorf("创建父目录失败: %v", s.error());
    }
    UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm));
    if (!out.valid()) return errorf("创建文件失败: %v", sysError("open", target));
    for (;;) {
      la_ssize_t n = archive_read_data(a_, buf_.get(), kBufferSize);
      if (n == 0) break;
      if (n < 0) return errorf("写入文件失败: %v", archiveError(a_));
      if (Status s = writeAll(out.get(), {buf_.get(), size_t(n)}, target); !s) {
        return errorf("写入文件失败: %v", s.error());
      }
    }
    return {};  // a close error is not reported
  }

  struct archive* a_;
  std::string dest_;
  std::unique_ptr<char[]> buf_;
  std::unordered_set<std::string> createdLinks_;
};

}  // namespace

Status extractTarGz(const std::string& archivePath, const std::string& destDir) {
  UniqueFd fd(::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return errorf("打开文件失败: %v", sysError("open", archivePath));

  GzipReader gz(fd.get(), archivePath);
  if (Status s = gz.start(); !s) return errorf("创建 gzip 读取器失败: %v", s.error());

  ArchivePtr a(archive_read_new(), archive_read_free);
  if (!a) return errorf("读取 tar 头失败: %v", "out of memory");
  archive_read_support_format_tar(a.get());
  archive_read_support_format_empty(a.get());  // an empty tar stream is an empty archive
  if (archive_read_open(a.get(), &gz, nullptr, readDecoded, nullptr) != ARCHIVE_OK) {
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
  Result<std::vector<DirEntry>> entries = readDirSorted(srcDir);
  if (!entries) return entries.status();
  for (const DirEntry& e : entries.value()) {
    if (e.isDir || e.name.starts_with('.')) continue;
    std::string src = joinPath(srcDir, e.name);
    std::string dst = joinPath(dstDir, e.name);
    if (::rename(src.c_str(), dst.c_str()) != 0) return sysError("rename", src + " " + dst);
  }
  return {};
}

Status setBinPermissions(const std::string& dir) {
  Result<std::vector<DirEntry>> entries = readDirSorted(dir);
  if (!entries) return entries.status();
  for (const DirEntry& e : entries.value()) {
    if (e.isDir) continue;
    std::string path = joinPath(dir, e.name);
    if (::chmod(path.c_str(), 0755) != 0) return sysError("chmod", path);
  }
  return {};
}

}  // namespace velmora
