#include "local_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "cmd.h"
#include "download.h"
#include "download_buffer.h"
#include "sha256.h"
#include "text.h"

namespace velmora {

namespace {

// Places that apps can write whatever their owners and modes say (shared storage, its views, the
// external disks): without a key a release is never taken from there.
constexpr std::string_view kSharedPlaces[] = {"/mnt/media_rw", "/storage",     "/sdcard",
                                              "/mnt/user",     "/mnt/runtime", "/mnt/pass_through",
                                              "/data/media"};

constexpr std::string_view kNeedsRoot =
    "an installer built without a release key reads a release only from a directory that "
    "only root can change, such as /data/local/velmora-release (root's, mode 0700)";

std::string octal(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", unsigned(mode & 07777));
  return buf;
}

template <class T>
bool among(const std::vector<T>& list, T v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

bool within(std::string_view path, std::string_view place) {
  return path == place || (path.starts_with(place) && path.size() > place.size() &&
                           (place == "/" || path[place.size()] == '/'));
}

// Why a user other than root (or the system user) could change what the directory holds, or "".
std::string openToOthers(const struct stat& st, const LocalSourceRules& r) {
  if (!among(r.trustedOwners, st.st_uid)) {
    return format("belongs to user %d (mode %s)", st.st_uid, octal(st.st_mode));
  }
  if ((st.st_mode & S_IWOTH) != 0)
    return format("is writable by every user (mode %s)", octal(st.st_mode));
  if ((st.st_mode & S_IWGRP) != 0 && !among(r.trustedGroups, st.st_gid)) {
    return format("is writable by group %d (mode %s)", st.st_gid, octal(st.st_mode));
  }
  return "";
}

// Why a directory or file in DIR is not the owner's alone, or "".
std::string notOwnersAlone(const struct stat& st, const LocalSourceRules& r) {
  if (st.st_uid != r.owner) {
    return format("belongs to user %d, not %d (mode %s)", st.st_uid, r.owner, octal(st.st_mode));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return format("is writable by others (mode %s)", octal(st.st_mode));
  }
  return "";
}

// DIR reached from `rules.top` one directory at a time without following a link, each directory
// above it kept from other users and DIR itself the owner's alone; the reason it is not, else.
Result<UniqueFd> openRootOnly(const std::string& dir, const LocalSourceRules& rules) {
  const std::string top = cleanPath(rules.top);
  if (!within(dir, top)) return Error(format("%s: not inside %s", dir, top));
  for (std::string_view place : kSharedPlaces) {
    if (within(dir, place)) {
      return Error(
          format("%s: lies in %s, shared storage that apps can write; %s", dir, place, kNeedsRoot));
    }
  }
  UniqueFd cur(::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!cur.valid()) return sysError("open", top);
  std::string at = top;
  std::string_view rest = std::string_view(dir).substr(top == "/" ? 1 : top.size());
  for (;;) {
    struct stat st;
    if (::fstat(cur.get(), &st) != 0) return sysError("stat", at);
    while (rest.starts_with('/')) rest.remove_prefix(1);
    const bool last = rest.empty();
    const std::string why = last ? notOwnersAlone(st, rules) : openToOthers(st, rules);
    if (!why.empty()) return Error(format("%s: %s %s; %s", dir, at, why, kNeedsRoot));
    if (last) return cur;
    const size_t slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    at = joinPath(at, name);
    UniqueFd next(::openat(cur.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      const int err = errno;
      struct stat link;
      if (::fstatat(cur.get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
          !S_ISDIR(link.st_mode)) {
        return Error(format("%s: %s %s", dir, at, kindText(link.st_mode)));
      }
      return Error(format("%s: open %s: %s", dir, at, errnoText(err)), errnoCode(err));
    }
    cur = std::move(next);
  }
}

// `name` in DIR opened for reading without following a link and without waiting on a FIFO, as a
// regular file; `st` is its status. In a build without a key it must be the owner's alone.
Result<UniqueFd> openInRelease(const LocalRelease& from, const std::string& name, struct stat& st) {
  const std::string path = from.pathOf(name);
  UniqueFd fd(
      ::openat(from.dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = errno;
    if (err == ELOOP) return Error(format("%s: is a symbolic link, which is never followed", path));
    return Error(format("%s: %s", path, errnoText(err)), errnoCode(err));
  }
  if (::fstat(fd.get(), &st) != 0) return sysError("stat", path);
  if (!S_ISREG(st.st_mode)) return Error(format("%s: not a regular file", path));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return sysError("fcntl", path);
  }
  if (!from.keys) {
    if (std::string why = notOwnersAlone(st, from.rules); !why.empty()) {
      return Error(format("%s: %s; %s", path, why, kNeedsRoot));
    }
  }
  return fd;
}

// A new file without a name in `dir`, for this process alone.
Result<UniqueFd> unnamedFile(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd.valid()) return fd;
  // A file system without unnamed files: a fresh name, removed at once.
  std::string name = joinPath(dir, ".velmora-from-XXXXXX");
  fd.reset(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd.valid()) return sysError("create a private copy in", dir);
  ::unlink(name.c_str());
  return fd;
}

// The file `fd` (`path`) copied into an unnamed private file as it is hashed: the copy and its
// digest are of the same bytes, whatever happens to the original meanwhile.
Result<UniqueFd> privateCopy(int fd, const std::string& path, const std::string& dir,
                             int64_t maxBytes, std::string& digest) {
  Result<UniqueFd> copy = unnamedFile(dir);
  if (!copy) return copy.error();
  Sha256 hash;
  auto buf = std::make_unique<char[]>(kHashBlock);
  const std::string copyPath = format("a private copy in %s", dir);
  for (int64_t offset = 0;;) {
    Result<size_t> n = preadSome(fd, buf.get(), kHashBlock, offset, path);
    if (!n) return n.error();
    if (n.value() == 0) break;
    offset += int64_t(n.value());
    if (maxBytes >= 0 && offset > maxBytes) {
      return Error(format("%s: more than the %d bytes the manifest allows", path, maxBytes),
                   Errc::kTooLarge);
    }
    (void)hash.update(buf.get(), n.value());
    if (Status s = writeAll(copy.value().get(), std::string_view(buf.get(), n.value()), copyPath);
        !s) {
      return s.error();
    }
  }
  digest = hash.finish();
  return copy;
}

// The digest's verdict on the archive at `path`, told to `events` (a mismatch as kDigestFailed,
// a match as kVerified) and named with the archive.
Status told(const Status& verdict, const std::string& path, const DownloadSink& events) {
  if (!verdict) {
    const Error& e = verdict.error();
    if (e.code == Errc::kDigestMismatch)
      emit(&events, {DownloadEvent::kDigestFailed, nullptr, 0, -1, &e});
    return Error(format("%s: %s", path, e.message), e.code);
  }
  emit(&events, {DownloadEvent::kVerified});
  return {};
}

// The archive at `path` (open as `fd`) copied privately as it is hashed, once the digest matches.
Result<UniqueFd> verifiedCopy(const LocalRelease& from, const std::string& path, int fd,
                              const std::string& expectedSHA256, int64_t maxBytes,
                              const DownloadSink& events) {
  std::string digest;
  Result<UniqueFd> copy = privateCopy(fd, path, from.rules.copyDir, maxBytes, digest);
  if (!copy) return Error(format("%s: %s", path, copy.error().message), copy.error().code);
  if (Status v = told(matchSHA256(digest, expectedSHA256), path, events); !v) return v.error();
  return copy;
}

}  // namespace

Result<LocalRelease> openLocalRelease(const std::string& dir, const LocalSourceRules& rules) {
  LocalRelease from;
  from.path = cleanPath(dir);
  from.rules = rules;
  if (!dir.starts_with('/')) return Error(format("%s: not an absolute path", dir));
  Result<std::optional<ReleaseKeys>> keys = releaseKeysFrom(rules.releaseKeyPem);
  if (!keys) return errorf("内置发布公钥无效: %v", keys.error());
  from.keys = std::move(keys).value();
  if (from.keys) {
    // The signature vouches: DIR may be anywhere, reached as the system resolves it.
    // Where only root can change it, its files are used in place; elsewhere each is copied.
    if (Result<UniqueFd> held = openRootOnly(from.path, rules)) {
      from.dir = std::move(held).value();
      from.rootOnly = true;
      return from;
    }
    from.dir.reset(::open(from.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!from.dir.valid()) {
      const int err = errno;
      return Error(format("%s: %s", from.path, errnoText(err)), errnoCode(err));
    }
    return from;
  }
  Result<UniqueFd> held = openRootOnly(from.path, rules);
  if (!held) return held.error();
  from.dir = std::move(held).value();
  from.rootOnly = true;
  return from;
}

Result<VersionInfo> readLocalVersionInfo(const LocalRelease& from) {
  Result<std::string> arch = detectArchitecture();
  if (!arch) return arch.error();
  return readLocalVersionInfo(from, arch.value());
}

Result<VersionInfo> readLocalVersionInfo(const LocalRelease& from, std::string_view arch) {
  const std::string path = from.pathOf("version.txt");
  struct stat st;
  Result<UniqueFd> fd = openInRelease(from, "version.txt", st);
  if (!fd) return fd.error();
  // The bytes parsed are the bytes read once (and, with a key, the bytes whose signature holds).
  Result<std::string> text = readFileAt(fd.value().get(), path, size_t(kMaxManifestBytes));
  if (!text) return Error(format("%s: %s", path, text.error().message), text.error().code);
  if (from.keys) {
    const std::string sigName(kSignatureFileName);
    const std::string sigPath = from.pathOf(sigName);
    Result<UniqueFd> sigFd = openInRelease(from, sigName, st);
    if (!sigFd) {
      if (sigFd.error().code == std::errc::no_such_file_or_directory) {
        return Error(
            format("%s: missing: this installer takes only a release signed with its "
                   "release key",
                   sigPath));
      }
      return sigFd.error();
    }
    Result<std::string> sig = readFileAt(sigFd.value().get(), sigPath, kSignatureSize + 1);
    if (!sig) return Error(format("%s: %s", sigPath, sig.error().message), sig.error().code);
    if (Status v = verifyManifestSignature(text.value(), sig.value(), *from.keys); !v) {
      return Error(format("%s: %s", sigPath, v.error().message), v.error().code);
    }
  }
  return parseVersionInfo(text.value(), arch);
}

Result<LocalArchive> openLocalArchive(const LocalRelease& from, const std::string& name,
                                      int64_t maxBytes) {
  LocalArchive a;
  a.path = from.pathOf(name);
  struct stat st;
  Result<UniqueFd> fd = openInRelease(from, name, st);
  if (!fd) return fd.error();
  if (maxBytes >= 0 && st.st_size > maxBytes) {
    return Error(format("%s: %d bytes, more than the %d the manifest allows", a.path,
                        int64_t(st.st_size), maxBytes),
                 Errc::kTooLarge);
  }
  a.fd = std::move(fd).value();
  a.size = int64_t(st.st_size);
  // Only where no one but root can change it is it read again as it is.
  a.changeable = !from.rootOnly || !notOwnersAlone(st, from.rules).empty();
  return a;
}

Status judgeLocalArchive(const LocalArchive& archive, const CopyJudge& judge,
                         const DownloadSink& events) {
  return told(judge(archive.fd.get(), archive.size), archive.path, events);
}

Result<UniqueFd> copyLocalArchive(const LocalRelease& from, const std::string& name, int fd,
                                  const std::string& expectedSHA256, int64_t maxBytes) {
  return verifiedCopy(from, from.pathOf(name), fd, expectedSHA256, maxBytes, {});
}

Result<UniqueFd> readLocalArchive(const LocalRelease& from, const std::string& name,
                                  const std::string& expectedSHA256, int64_t maxBytes,
                                  const DownloadSink& events) {
  Result<LocalArchive> a = openLocalArchive(from, name, maxBytes);
  if (!a) return a.error();
  // Used in place only where no one but root can change it after its check; else the copy that
  // was hashed is what is unpacked.
  if (!a.value().changeable) {
    const std::string& path = a.value().path;
    if (Status v = judgeLocalArchive(
            a.value(), [&](int fd, int64_t) { return verifySHA256(fd, path, expectedSHA256); },
            events);
        !v) {
      return v.error();
    }
    return std::move(a.value().fd);
  }
  return verifiedCopy(from, a.value().path, a.value().fd.get(), expectedSHA256, maxBytes, events);
}

}  // namespace velmora
