/*
 * Decides whether a download may write more bytes to a file system without cutting into a reserve
 * of free space, read through fstatvfs on the open file. checkFreeSpace joins that read, the
 * reserve test and the error. FreeSpaceWatch::wrote, shared by a file's writers, counts bytes
 * atomically and runs that check each time the count crosses kFreeSpaceCheckEvery.
 */
#include "free_space.h"

#include <sys/statvfs.h>

#include <algorithm>

#include "text.h"

namespace velmora {

namespace {

constexpr int64_t kMiB = int64_t(1) << 20;
constexpr int64_t kMaxReserve = 256 * kMiB;

}  // namespace

int64_t freeSpaceReserve(int64_t size) {
  // A 1 GiB file system keeps 53687091 bytes, and from 5 GiB up the 256 MiB cap wins. A negative
  // size gives 0.
  return std::min(std::max<int64_t>(size, 0) / 20, kMaxReserve);
}

bool leavesReserve(const DiskSpace& space, int64_t bytes) {
  return space.avail - std::max<int64_t>(bytes, 0) >= freeSpaceReserve(space.size);
}

Error noRoomError(const std::string& path, const DiskSpace& space, int64_t bytes) {
  const int64_t reserve = freeSpaceReserve(space.size);
  auto roundUp = [](int64_t n) { return (n + kMiB - 1) / kMiB; };
  return errorf(errnoCode(ENOSPC), "空间不足: %s 需要 %d MB (含保留 %d MB)，可用 %d MB", path,
                roundUp(std::max<int64_t>(bytes, 0) + reserve), roundUp(reserve),
                std::max<int64_t>(space.avail, 0) / kMiB);
}

std::optional<DiskSpace> diskSpaceOf(int fd) {
  struct statvfs vfs;
  if (::fstatvfs(fd, &vfs) != 0) return std::nullopt;
  const uint64_t block = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  return DiskSpace{int64_t(uint64_t(vfs.f_blocks) * block),
                   int64_t(uint64_t(vfs.f_bavail) * block)};
}

Status checkFreeSpace(int fd, const std::string& path, int64_t bytes) {
  std::optional<DiskSpace> space = diskSpaceOf(fd);
  if (!space || leavesReserve(*space, bytes)) return {};
  return noRoomError(path, *space, bytes);
}

Status FreeSpaceWatch::wrote(int64_t n, int64_t toCome) {
  const int64_t before = sinceCheck_.fetch_add(n);
  // Only the writer whose addition moves the count from below the mark to at or past it checks.
  // With 3 MiB counted, adding 2 MiB gives 5 MiB, so that writer checks and subtracts 5 MiB,
  // keeping whatever others added meanwhile.
  if (before + n < kFreeSpaceCheckEvery || before >= kFreeSpaceCheckEvery) return {};
  // This write crossed the mark: it alone checks, and the count starts again.
  sinceCheck_.fetch_sub(before + n);
  return checkFreeSpace(fd_, path_, toCome);
}

}  // namespace velmora
