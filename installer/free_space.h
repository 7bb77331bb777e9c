// The free space a download leaves on its file system. Archives are fetched while the old engine
// still writes its data to the storage disk, and on the internal fallback into Android's /data:
// a download stops before it leaves less free than a reserve, so that filling the disk is never
// its doing. The reserve and the check are plain functions; the statvfs read is a thin layer.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "error.h"

namespace velmora {

// How often, in bytes written, a growing download looks at the free space again.
inline constexpr int64_t kFreeSpaceCheckEvery = int64_t(4) << 20;

struct DiskSpace {
  int64_t size = 0;   // bytes of the file system
  int64_t avail = 0;  // bytes free for the installer's use (statvfs's f_bavail)
};

// The reserve of a file system of `size` bytes: 5 % of it or 256 MiB, whichever is smaller.
int64_t freeSpaceReserve(int64_t size);

// Whether writing `bytes` more leaves the reserve free.
bool leavesReserve(const DiskSpace& space, int64_t bytes);

// The failure of a download of `bytes` more to `path`: "空间不足: PATH 需要 N MB (含保留 R
// MB)，可用 M MB", with the code of a full disk.
Error noRoomError(const std::string& path, const DiskSpace& space, int64_t bytes);

// The file system that holds the open file `fd`; none when it cannot be asked.
std::optional<DiskSpace> diskSpaceOf(int fd);

// Whether `bytes` more can be written to `fd` (named `path`) and leave the reserve free. A file
// system that cannot be asked passes: its writes report what goes wrong.
Status checkFreeSpace(int fd, const std::string& path, int64_t bytes);

// The check as a file grows, at most once per kFreeSpaceCheckEvery bytes; several writers of
// one file may share it.
class FreeSpaceWatch {
 public:
  FreeSpaceWatch(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // `n` bytes more were written; `toCome` are still to be written (0 when unknown or reserved).
  Status wrote(int64_t n, int64_t toCome);

 private:
  int fd_;
  std::string path_;
  std::atomic<int64_t> sinceCheck_{0};
};

}  // namespace velmora
