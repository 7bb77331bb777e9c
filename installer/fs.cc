#include "fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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

Status mkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return sysError("mkdir", path, ENOTDIR);
  }
  const std::string clean = cleanPath(path);
  const bool rooted = clean[0] == '/';
  UniqueFd dir(::open(rooted ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return sysError("open", rooted ? "/" : ".");
  size_t end = rooted ? 1 : 0;
  for (std::string_view part : split(std::string_view(clean).substr(end), '/')) {
    if (part.empty() || part == ".") continue;  // only in "/" and "."
    end += part.size();
    const std::string name(part);
    const bool existed = ::mkdirat(dir.get(), name.c_str(), mode) != 0;
    if (existed && errno != EEXIST) return sysError("mkdir", clean.substr(0, end));
    // ".." stays in a cleaned relative path only at its start, where following it is right.
    UniqueFd next(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!next.valid()) {
      // What blocks the way is the name that exists, even a link to nowhere.
      return sysError("mkdir", clean.substr(0, end), existed && errno == ENOENT ? EEXIST : errno);
    }
    dir = std::move(next);
    ++end;  // the separator
  }
  return {};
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
  size_t end = clean.size() - rest.size();
  for (std::string_view part : split(rest, '/')) {
    end += part.size();
    const std::string name(part), prefix = clean.substr(0, end);
    ++end;  // the separator
    struct stat st;
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return {};
      return sysError("lstat", prefix);
    }
    if (S_ISLNK(st.st_mode)) return Error{format("%s: %s is a symbolic link", clean, prefix)};
    if (!S_ISDIR(st.st_mode)) return {};  // nothing can lie below a non-directory
    UniqueFd next(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return sysError("open", prefix);
    dir = std::move(next);
  }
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
  fd.release();  // owned by dir now
  std::vector<DirEntry> entries;
  int err = 0;
  for (;;) {
    errno = 0;
    dirent* d = ::readdir(dir);
    if (d == nullptr) {
      err = errno;
      break;
    }
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = d->d_type == DT_DIR;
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
int removeOne(const char* p, const struct stat*, int type, struct FTW*) {
  int rc = type == FTW_DP ? ::rmdir(p) : ::unlink(p);
  return rc == 0 || errno == ENOENT ? 0 : errno;
}
}  // namespace

Status removeAll(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? Status() : Status(sysError("unlinkat", path));
  }
  int rc = ::nftw(path.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS);
  if (rc != 0) return sysError("unlinkat", path, rc > 0 ? rc : errno);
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

Result<std::string> readFile(const std::string& path, size_t maxBytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return sysError("open", path);
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("read", path);
    }
    if (n == 0) break;
    if (data.size() + size_t(n) > maxBytes) {
      return errorf("read %s: larger than %d bytes", path, maxBytes);
    }
    data.append(buf, size_t(n));
  }
  return data;
}

}  // namespace velmora
