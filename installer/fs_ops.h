// File-system primitives beside fs.h for whole trees: copying a file's data and attributes,
// exchanging two names in one step, a private directory, all through held descriptors.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "error.h"
#include "fs.h"

namespace velmora {

// How file data is copied: copy_file_range until the kernel or the file systems refuse it, then
// read and write through one buffer.
struct CopyState {
  bool noCopyRange = false;  // copy_file_range failed as missing once: read and write from then
  std::unique_ptr<char[]> buf;
};

// Copies what is left of `from` (from its offset) to `to`; `path` names the target in errors.
Status copyData(int from, int to, const std::string& path, CopyState& cs);

// Owner, mode, security.* extended attributes (SELinux labels, file capabilities) and times of
// `st` (the entry open as `fromFd`) given to the open `fd`. Owner first: a change of owner clears
// set-ID bits and file capabilities, which the mode and the attributes then restore.
Status copyMetadata(int fromFd, int fd, const struct stat& st, const std::string& path);

// renameat2 with RENAME_EXCHANGE between two names below held directories: false with errno set
// when it fails; exchangeMissing() tells a kernel or file system without it (ENOSYS, EINVAL).
bool exchangeAt(int fromDir, const std::string& from, int toDir, const std::string& to);
bool exchangeMissing(int err);

// The private directory (this process's user's, mode 0700) `name` below the held directory
// `dirFd`, created when missing and held open (O_RDONLY). A link or a non-directory there fails,
// naming what is there ("open <path>: is a symbolic link").
Result<UniqueFd> privateDirAt(int dirFd, const std::string& name, const std::string& path);

}  // namespace velmora
