// File-system helpers of the platform layer: an owning descriptor, lexical path joining, and the
// few directory operations the installer needs, each failing with an "op path: reason" error.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace velmora {

// Owns one file descriptor and closes it when it goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Lexical clean-up: doubled separators, "." and ".." resolved, no trailing separator ("" -> ".").
std::string cleanPath(std::string_view path);
// Joins the non-empty elements with "/" and cleans the result.
std::string joinPath(std::string_view a, std::string_view b);
std::string joinPath(std::string_view a, std::string_view b, std::string_view c);

// Creates `path` and any missing parents with `mode` (before the umask). An existing directory is
// fine; an existing non-directory fails. Works one component at a time below an open directory,
// so its cost grows linearly with the path and paths longer than PATH_MAX work too.
Status mkdirAll(const std::string& path, mode_t mode = 0755);

// Fails when `path` passes through a symbolic link below `root`: when one of its components after
// `root`, the last one included, is a link ("<path>: <link> is a symbolic link"). `root` and the
// directories above it may be links. A component that does not exist ends the check with success,
// as nothing lies beyond it. `path` must be `root` or lie inside it.
Status checkNoSymlinkBelow(const std::string& root, const std::string& path);

// Status query that separates "does not exist" (ENOENT) from every other outcome.
enum class PathState { kExists, kAbsent, kUnknown };
PathState pathState(const std::string& path);

struct DirEntry {
  std::string name;
  bool isDir = false;  // the entry itself (a link to a directory is not a directory)
};
// Lists `path` sorted by name, without "." and "..".
Result<std::vector<DirEntry>> readDirSorted(const std::string& path);
// Lists the open directory `dirFd` (which stays open and owned by the caller); `path` names it in
// errors.
Result<std::vector<DirEntry>> readDirSorted(int dirFd, const std::string& path);

// Removes `path` and everything below it, never following symbolic links. Absence is success.
Status removeAll(const std::string& path);

// Writes all of `data` to `fd` (the file at `path`), retrying short writes.
Status writeAll(int fd, std::string_view data, const std::string& path);

// Reads a whole file; one of more than `maxBytes` is refused once that much is read.
Result<std::string> readFile(const std::string& path, size_t maxBytes = SIZE_MAX);

}  // namespace velmora
