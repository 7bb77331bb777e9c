// The room rule for a tree unpacked beside the installed one while the archives still arrive:
// the stage's own writes are counted as they are made, and the file system must keep a given
// amount free throughout (Android's low-storage threshold and what is still to come after the
// unpacking). Nothing is counted beforehand, so an archive is read only once.
//
// The rule is a plain function; UnpackRoom asks the file system (statvfs) now and then and
// counts the writes in between, for any number of extractions at once.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "error.h"
#include "fs.h"

namespace velmora {

// The free space of a file system, in bytes and inodes (statvfs's f_bavail and f_favail; no
// inode bound when it has no fixed number of them).
struct FreeRoom {
  int64_t bytes = 0;
  int64_t inodes = 0;
  bool inodeLimit = true;
  uint64_t blockSize = 4096;
};

// What must stay free while a stage is unpacked.
struct RoomRule {
  int64_t keepBytes = 0;
  int64_t keepInodes = 0;
};

// Whether writing `bytes` and `inodes` more, on a file system with `room` free, keeps `rule`.
bool keepsRule(const FreeRoom& room, const RoomRule& rule, int64_t bytes, int64_t inodes);

// The free room of the file system that holds the open directory or file `fd`.
std::optional<FreeRoom> freeRoomOf(int fd);

// The writes into a stage, counted against the rule for the file system of `dirFd`.
class UnpackRoom {
 public:
  // The file system is asked again after this many bytes or inodes taken.
  static constexpr int64_t kAskEveryBytes = int64_t(4) << 20;
  static constexpr int64_t kAskEveryInodes = 1024;

  // `dirFd` is duplicated; `path` names the stage in the failure.
  UnpackRoom(int dirFd, std::string path, const RoomRule& rule);

  // `bytes` of file data and `inodes` new entries are about to be written. Each inode is counted
  // with a block of its own (a directory's, or the last partial block of a file). Fails with
  // the code of a full disk once the rule would be broken, and from then on for every caller.
  Status take(int64_t bytes, int64_t inodes);
  // Whether the rule was broken.
  bool exhausted() const;

 private:
  Error noRoom(const FreeRoom& room) const;

  UniqueFd fd_;
  std::string path_;
  RoomRule rule_;
  mutable std::mutex mu_;
  std::optional<FreeRoom> asked_;  // the last answer of the file system
  int64_t bytesSince_ = 0, inodesSince_ = 0;
  std::optional<Error> broken_;
};

}  // namespace velmora
