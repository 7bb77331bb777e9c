// The mount table and mount identity: which directories are mount points, told apart by the
// kernel's mount id (statx with STATX_MNT_ID, from Linux 5.8) or, on older kernels, by the mount
// points /proc/self/mountinfo lists; and taking mounts away below a directory.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "error.h"

namespace velmora {

// One line of /proc/self/mountinfo.
struct MountEntry {
  unsigned mountId = 0, parentId = 0;
  unsigned major = 0, minor = 0;
  std::string mountPoint;  // unescaped
  std::string options;     // the mount's own options ("rw,nosuid,nodev,noexec,relatime")
  std::string fsType;
};

// Decodes the kernel's octal escapes of a mount table field ("\040" for a blank, "\011", "\012",
// "\134" for a backslash); anything else stays as it is.
std::string unescapeMountField(std::string_view field);

// The lines of /proc/self/mountinfo; lines that do not parse are skipped.
std::vector<MountEntry> parseMountInfo(std::string_view text);

// The mount points of `mounts` that lie strictly below the directory `dir` (a clean absolute
// path), deepest first: the order in which they can be taken away.
std::vector<std::string> mountPointsBelow(const std::vector<MountEntry>& mounts,
                                          std::string_view dir);

// This process's mount table; nothing when /proc is not there.
std::optional<std::vector<MountEntry>> readMountTable();

// The mount id of the entry `name` below the open directory `dirFd` (not followed when a link;
// "" for `dirFd` itself): nothing when the kernel does not say (before 5.8, or statx missing).
std::optional<uint64_t> mountIdAt(int dirFd, const char* name);

// Tells, during one walk below the directory `top` (held open as `topFd`, its clean path
// `topPath`), whether a directory met on the way is the root of another mount: another device, or
// another mount id, or (where the kernel gives no mount id) one of the mount points the mount table
// lists below `topPath` — a bind mount of the same file system has the same device number.
class MountFence {
 public:
  MountFence(int topFd, const std::string& topPath);
  // `st` is the directory `name` below `dirFd`, whose path is `path`.
  bool crosses(int dirFd, const char* name, const struct stat& st, const std::string& path) const;

 private:
  dev_t dev_ = 0;
  std::optional<uint64_t> mountId_;
  std::unordered_set<std::string> points_;  // without mount ids: the listed mount points below
};

// Detaches (umount2 with MNT_DETACH, never following a link at the last component) every mount
// below the directory `dir`, deepest first. Returns the mount points still there afterwards
// (empty when all went, or when there was none).
std::vector<std::string> detachMountsBelow(const std::string& dir);

}  // namespace velmora
