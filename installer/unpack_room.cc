/*
 * Counts a stage's writes against a room rule, asking the file system for its free space only now
 * and then and charging every write since that answer against it. take() is the one entry point:
 * under the mutex it refreshes the statvfs answer when due, adds the new writes and checks
 * keepsRule. The first failure is stored, so every later take() from any thread returns that same
 * error, and exhausted() reports it.
 */
#include "unpack_room.h"

#include <fcntl.h>
#include <sys/statvfs.h>

#include <cerrno>

#include "text.h"

namespace velmora {

namespace {
constexpr int64_t kMiB = int64_t(1) << 20;
}

bool keepsRule(const FreeRoom& room, const RoomRule& rule, int64_t bytes, int64_t inodes) {
  // With 100 MiB free and 40 MiB to keep, writing 60 MiB passes and one byte more fails.
  if (room.bytes - bytes < rule.keepBytes) return false;
  return !room.inodeLimit || room.inodes - inodes >= rule.keepInodes;
}

std::optional<FreeRoom> freeRoomOf(int fd) {
  struct statvfs vfs;
  if (::fstatvfs(fd, &vfs) != 0) return std::nullopt;
  FreeRoom r;
  // f_bavail counts units of f_frsize; f_bsize stands in when that is zero.
  r.blockSize = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  r.bytes = int64_t(uint64_t(vfs.f_bavail) * r.blockSize);
  r.inodes = int64_t(vfs.f_favail);
  // Zero f_files means no fixed inode count, so keepsRule skips the inode check.
  r.inodeLimit = vfs.f_files != 0;
  return r;
}

UnpackRoom::UnpackRoom(int dirFd, std::string path, const RoomRule& rule)
    : fd_(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0)), path_(std::move(path)), rule_(rule) {}

Status UnpackRoom::take(int64_t bytes, int64_t inodes) {
  std::lock_guard<std::mutex> lock(mu_);
  if (broken_) return *broken_;
  // A fresh answer already includes earlier writes, so the counts since the last answer restart at
  // zero.
  if (!asked_ || bytesSince_ >= kAskEveryBytes || inodesSince_ >= kAskEveryInodes) {
    // A file system that cannot be asked passes: its writes report what goes wrong.
    asked_ = fd_.valid() ? freeRoomOf(fd_.get()) : std::nullopt;
    if (!asked_) asked_ = FreeRoom{INT64_MAX / 2, INT64_MAX / 2, false, 4096};
    bytesSince_ = inodesSince_ = 0;
  }
  // With 4096-byte blocks, take(100, 2) charges 100 + 2 * 4096 = 8292 bytes.
  bytesSince_ += bytes + inodes * int64_t(asked_->blockSize);
  inodesSince_ += inodes;
  if (keepsRule(*asked_, rule_, bytesSince_, inodesSince_)) return {};
  broken_ = noRoom(*asked_);
  return *broken_;
}

bool UnpackRoom::exhausted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return broken_.has_value();
}

Error UnpackRoom::noRoom(const FreeRoom& room) const {
  // Bytes are checked before inodes, as in keepsRule. The amount to keep is rounded up to whole
  // MiB and the free amount rounded down and clamped at zero: keeping 3 MiB plus one byte shows 4.
  if (room.bytes - bytesSince_ < rule_.keepBytes) {
    return errorf(errnoCode(ENOSPC), "空间不足: %s 需保留 %d MB，可用 %d MB", path_,
                  (rule_.keepBytes + kMiB - 1) / kMiB,
                  std::max<int64_t>(room.bytes - bytesSince_, 0) / kMiB);
  }
  return errorf(errnoCode(ENOSPC), "空间不足: %s 需保留 %d 个 inode，可用 %d 个", path_,
                rule_.keepInodes, std::max<int64_t>(room.inodes - inodesSince_, 0));
}

}  // namespace velmora
