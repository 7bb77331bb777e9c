/*
 * Reads /proc/self/mountinfo into MountEntry values and uses them, or statx mount ids, to tell
 * mount boundaries apart. parseMountInfo turns the text into entries, and mountPointsBelow picks
 * the points strictly under a directory, deepest first; readMountTable and detachMountsBelow build
 * on both. MountFence takes the device and mount id of the top directory once, then judges each
 * directory of a walk against them. Where no usable id exists, it falls back to the mount points
 * listed below the top.
 */
#include "mounts.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "text.h"

namespace velmora {

namespace {

#ifndef STATX_MNT_ID
// The fallbacks apply only when the headers lack STATX_MNT_ID or UMOUNT_NOFOLLOW; otherwise the
// header's own constant is used.
constexpr unsigned kStatxMntId = 0x1000;
#else
constexpr unsigned kStatxMntId = STATX_MNT_ID;
#endif
#ifndef UMOUNT_NOFOLLOW
constexpr int kUmountNoFollow = 8;
#else
constexpr int kUmountNoFollow = UMOUNT_NOFOLLOW;
#endif

// Bound on the mount table text that is read: 8 << 20 bytes, that is 8 MiB.
constexpr size_t kMaxMountTable = 8 << 20;

// At most nine digits, so the value stays below 10^9 and fits an unsigned. "0042" reads as 42; ""
// and "4a" fail.
bool number(std::string_view s, unsigned& v) {
  if (s.empty() || s.size() > 9) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + unsigned(c - '0');
  }
  return true;
}

// Strictly below: "/a/b" is inside "/a", while "/a" itself and "/ab" are not. For "/", any
// absolute path other than "/" counts.
bool inside(std::string_view path, std::string_view dir) {
  if (dir == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

// Depth is the number of slashes, so "/a/b" has depth 2.
size_t depthOf(std::string_view path) { return size_t(std::count(path.begin(), path.end(), '/')); }

}  // namespace

std::string unescapeMountField(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs a backslash and three octal digits, the first at most 3 so the value fits a
    // byte: "a\040b" becomes "a b". A shorter or non-octal tail is copied unchanged.
    if (s[i] == '\\' && i + 3 < s.size()) {
      const char a = s[i + 1], b = s[i + 2], c = s[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(char((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::vector<MountEntry> parseMountInfo(std::string_view text) {
  std::vector<MountEntry> out;
  for (std::string_view line : split(text, '\n')) {
    std::vector<std::string_view> f;
    for (std::string_view w : split(line, ' ')) {
      if (!w.empty()) f.push_back(w);
    }
    // id parent major:minor root mount-point options [optional...] - type source super-options
    if (f.size() < 10) continue;
    const size_t colon = f[2].find(':');
    if (colon == std::string_view::npos) continue;
    MountEntry e;
    if (!number(f[0], e.mountId) || !number(f[1], e.parentId) ||
        !number(f[2].substr(0, colon), e.major) || !number(f[2].substr(colon + 1), e.minor)) {
      continue;
    }
    // Optional fields start at index 6 and end at the "-" separator, and the file system type is
    // the field after it. A line without "-", or without a field after it, is dropped.
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 1 >= f.size()) continue;
    // Only the mount point and the file system type are unescaped; the options are kept as they
    // stand.
    e.mountPoint = unescapeMountField(f[4]);
    e.options = std::string(f[5]);
    e.fsType = unescapeMountField(f[dash + 1]);
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> mountPointsBelow(const std::vector<MountEntry>& mounts,
                                          std::string_view dir) {
  std::vector<std::string> out;
  for (const MountEntry& m : mounts) {
    // A point listed more than once, as with stacked mounts, appears only once.
    if (inside(m.mountPoint, dir) && std::find(out.begin(), out.end(), m.mountPoint) == out.end()) {
      out.push_back(m.mountPoint);
    }
  }
  // Deepest first; among equals, the later listed (mounted on top) first.
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return depthOf(a) > depthOf(b);
  });
  return out;
}

std::optional<std::vector<MountEntry>> readMountTable() {
  const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Reading stops at end of file, on an error, or when the next chunk would pass kMaxMountTable.
    // Only an error yields nothing; otherwise the text read so far is parsed.
    if (n <= 0 || text.size() + size_t(n) > kMaxMountTable) {
      ::close(fd);
      if (n < 0) return std::nullopt;
      break;
    }
    text.append(buf, size_t(n));
  }
  return parseMountInfo(text);
}

std::optional<uint64_t> mountIdAt(int dirFd, const char* name) {
  struct statx stx;
  // AT_EMPTY_PATH lets "" mean dirFd itself, and AT_NO_AUTOMOUNT keeps statx from triggering an
  // automount.
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name == '\0' ? AT_EMPTY_PATH : 0);
  if (::statx(dirFd, name, flags, kStatxMntId, &stx) != 0) return std::nullopt;
  // An unset mask bit means the kernel filled no mount id, and it counts as no answer.
  if ((stx.stx_mask & kStatxMntId) == 0) return std::nullopt;
  return uint64_t(stx.stx_mnt_id);
}

MountFence::MountFence(int topFd, const std::string& topPath) {
  struct stat st;
  // When fstat fails, dev_ stays 0.
  if (::fstat(topFd, &st) == 0) dev_ = st.st_dev;
  mountId_ = mountIdAt(topFd, "");
  // qemu-user passes statx's mask bit for the mount id on but leaves the id itself 0 for every
  // file: an id of 0 tells nothing, and the mount table decides then.
  if (mountId_ && *mountId_ != 0) return;
  mountId_.reset();
  if (std::optional<std::vector<MountEntry>> table = readMountTable()) {
    for (std::string& p : mountPointsBelow(*table, topPath)) points_.insert(std::move(p));
  }
}

bool MountFence::crosses(int dirFd, const char* name, const struct stat& st,
                         const std::string& path) const {
  if (st.st_dev != dev_) return true;
  // A different device always counts as a crossing. With a mount id, a directory whose own id
  // cannot be read counts as not crossing.
  if (mountId_) {
    std::optional<uint64_t> id = mountIdAt(dirFd, name);
    return id && *id != *mountId_;
  }
  // Without ids, `path` must exactly match one of the unescaped points listed below topPath when
  // the fence was built.
  return points_.count(path) != 0;
}

std::vector<std::string> detachMountsBelow(const std::string& dir) {
  std::optional<std::vector<MountEntry>> table = readMountTable();
  if (!table) return {};
  const std::vector<std::string> points = mountPointsBelow(*table, dir);
  if (points.empty()) return {};
  for (const std::string& p : points) {
    // A stack of mounts on one point goes one at a time.
    for (int i = 0; i < 64 && ::umount2(p.c_str(), MNT_DETACH | kUmountNoFollow) == 0; ++i) {
    }
  }
  std::vector<std::string> left;
  // The table is read again to report what is still mounted; if that read fails, the result is
  // empty.
  if (std::optional<std::vector<MountEntry>> after = readMountTable()) {
    left = mountPointsBelow(*after, dir);
  }
  return left;
}

}  // namespace velmora
