// File-system helpers of the platform layer: an owning descriptor, lexical path joining, and the
// few directory operations the installer needs, each failing with an "op path: reason" error.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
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

// How walkBelow goes down a path.
struct WalkOptions {
  bool create = false;  // a missing directory is made with `mode` (before the umask)
  mode_t mode = 0755;
  bool followLinks = false;  // a symbolic link on the way is followed (and ".." too)
  int openFlags = O_PATH;    // how each directory is held: O_PATH, or O_RDONLY to read or change it
};

// Where a walk ended.
enum class WalkEnd {
  kReached,  // every component is a directory, now held
  kMissing,  // a component does not exist (never with `create`)
  kLink,     // a component is a symbolic link (never with `followLinks`)
  kNotDir,   // a component is neither a directory nor a link (with `create` this is an error)
};

struct Walk {
  WalkEnd end = WalkEnd::kReached;
  UniqueFd dir;      // the last directory reached; invalid when that is the start itself
  UniqueFd parent;   // the directory holding `dir`; invalid when that is the start
  std::string name;  // the last component entered ("" for none)
  std::string path;  // reached: `dir`'s path; else the path of the component that ended it
};

// Goes from the open directory `at` (named `atPath` in messages) down `rel` one component at a
// time, each opened below the one before with O_DIRECTORY | O_NOFOLLOW: a symbolic link below
// `at` is never passed through (unless `followLinks`), whoever made it. Empty components and "."
// are skipped; ".." is refused ("<path>: not inside <atPath>") unless `followLinks`. A system
// call that fails ends the walk with "mkdir <path>: reason" (with `create`) or "open <path>:
// reason". The one walk of the installer: every path below a directory held open goes through it.
Result<Walk> walkBelow(int at, const std::string& atPath, std::string_view rel,
                       const WalkOptions& options = {});

// The same walk for reading, without creating anything: one openat2 call with RESOLVE_NO_SYMLINKS
// where the kernel has it (from 5.6), else the walk above; `openFlags` as in WalkOptions. When
// a component is missing, a link or not a directory, the walk above says which.
Result<Walk> reachDir(int at, const std::string& atPath, std::string_view rel,
                      int openFlags = O_PATH);

// What stands where a directory was expected, for messages: "is a symbolic link", "is a regular
// file", "is not a directory" (from the file type of `mode`).
std::string_view kindText(mode_t mode);

// Whether `path` is a directory itself (a link to one is not).
bool isDirectory(const std::string& path);

// Flushes the file system holding the directory `dir` to its disk (syncfs); `dir` is opened
// without following a link at its last component.
Status flushDir(const std::string& dir);
Status flushDirFd(int fd, const std::string& dir);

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

// Removes everything below the open directory `dirFd` (`path` names it in errors), never following
// a symbolic link and never entering another mount: a mount point met on the way (another device,
// another mount id, or a mount point the mount table lists, a bind mount of the same disk
// included) fails the removal ("remove <path>: another file system is mounted there", code EXDEV).
// Depth costs no descriptors and no stack: the walk climbs back up through ".." and checks that
// it arrives where it came from; a tree moved under it fails the removal.
Status emptyDirAt(int dirFd, const std::string& path);

// One entry that walkTree meets.
struct TreeEntry {
  int dirFd;                // the directory that holds it, held open by the walk
  const std::string& name;  // its name there
  const std::string& path;  // for messages
  const struct stat& st;    // the entry itself, never what a link points to
  size_t depth;             // 0 for the entries of the top directory
  bool otherDevice;         // a directory that is another mount (a mount point): never entered
};

enum class TreeStep { kDescend, kSkip };

struct TreeVisitor {
  // Every entry, a directory before what it holds (entries of a directory in name order). For a
  // directory, kDescend goes into it, unless it lies on another file system.
  std::function<Result<TreeStep>(const TreeEntry&)> enter;
  // A directory entered, once everything in it was met; `fd` is the directory held open
  // (O_RDONLY). Optional.
  std::function<Status(const TreeEntry&, int fd)> leave;
};

// Walks the tree below the open directory `dirFd` (named `path` in messages) through directories
// held open, one descriptor per level: never through a symbolic link and never into another mount
// (MountFence: another device, another mount id, or a listed mount point, so a bind mount of the
// same disk too). A directory replaced between its listing and
// its opening fails the walk. Stops at the visitor's first error. For a copy of a tree, or any
// other walk that needs each directory held; emptyDirAt removes.
Status walkTree(int dirFd, const std::string& path, const TreeVisitor& visitor);

// A directory held open, reached without following links: everything done below it goes through
// `fd`; `path` only names it in messages.
struct HeldDir {
  UniqueFd fd;
  std::string path;
  UniqueFd parentFd;  // the directory holding it, for its final removal
  std::string name;   // its name there
  std::string pathOf(std::string_view entry) const { return joinPath(path, entry); }
};

// Reaches `root`/`rel` one component at a time without following a link below `root` (`root`
// itself may be one), creating what is missing with `mode`. The last directory is made private
// to this process's user: if it is owned by another user or its mode is not exactly `mode`, it
// is first taken over (owner and mode set through the descriptor, so nobody else can add to it)
// and then emptied. A link on the way fails ("<path>: <component> is a symbolic link").
Result<HeldDir> openPrivateDir(const std::string& root, std::string_view rel, mode_t mode);

// Removes a HeldDir and everything in it through its descriptors; nothing is done when the name
// in its parent no longer holds that directory.
Status removeHeldDir(const HeldDir& dir);

// Writes all of `data` to `fd` (the file at `path`), retrying short writes.
Status writeAll(int fd, std::string_view data, const std::string& path);

// Positional I/O on the open file `fd` (`path` names it in errors); its offset is untouched and an
// interrupted call is repeated. preadSome reads what one call gives (0 at the end of the file);
// preadAll reads exactly `n` bytes, failing on a file that ends before them; pwriteAll writes all
// `n` bytes, retrying short writes.
Result<size_t> preadSome(int fd, char* buf, size_t n, int64_t offset, const std::string& path);
Status preadAll(int fd, char* buf, size_t n, int64_t offset, const std::string& path);
Status pwriteAll(int fd, const char* buf, size_t n, int64_t offset, const std::string& path);

// Reads a whole file (following links: for the system's own files, never the storage disk's);
// one of more than `maxBytes` is refused once that much is read.
Result<std::string> readFile(const std::string& path, size_t maxBytes = SIZE_MAX);
// Reads the whole open file `fd` from its start (positional reads: its offset is untouched).
Result<std::string> readFileAt(int fd, const std::string& path, size_t maxBytes = SIZE_MAX);

// Opens an existing file for reading without following a link and without waiting on a FIFO;
// anything but a regular file is refused ("open <path>: not a regular file").
Result<UniqueFd> openRegularFile(const std::string& path);
// The same below an open directory; `writable` opens it for reading and writing (for a file the
// installer made itself in a directory only it can write, which it continues).
Result<UniqueFd> openRegularFileAt(int dirFd, const std::string& name, const std::string& path,
                                   bool writable = false);

// Creates `name` below the open directory `dirFd` afresh for reading and writing with `mode`:
// whatever had that name (a file, a link, a FIFO) is unlinked first, never opened.
Result<UniqueFd> createFileAt(int dirFd, const std::string& name, const std::string& path,
                              mode_t mode);

}  // namespace velmora
