/*
 * Scans a proc directory's numeric entries and keeps the process ids that a predicate accepts,
 * sorted ascending. processesNamed matches on comm and processesInTree on the exe and cwd links,
 * both through scan. processGone reads one process's stat on its own.
 */
#include "proc_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <memory>

#include "fs.h"
#include "text.h"

namespace velmora {

namespace {

// Calls `match` for each numeric entry of `procDir` but this process; keeps the ones it accepts.
std::vector<pid_t> scan(const std::string& procDir,
                        const std::function<bool(int procFd, const std::string& name)>& match) {
  std::vector<pid_t> found;
  UniqueFd proc(::open(procDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc.valid()) return found;
  Result<std::vector<DirEntry>> names = readDirSorted(proc.get(), procDir);
  if (!names) return found;
  const pid_t self = ::getpid();
  for (const DirEntry& e : names.value()) {
    const std::string& name = e.name;
    pid_t pid = 0;
    // The whole name must be a positive decimal number other than this process's id, so "self" and
    // "12a" are skipped.
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid <= 0 || pid == self) continue;
    if (match(proc.get(), name)) found.push_back(pid);
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

std::vector<pid_t> processesNamed(const std::string& procDir, std::string_view want) {
  return scan(procDir, [&](int, const std::string& name) {
    Result<std::string> comm = readFile(joinPath(procDir, name, "comm"), 64);
    // The comm text, which the kernel ends with a newline, is compared after trimSpace.
    return comm && trimSpace(comm.value()) == want;
  });
}

std::vector<pid_t> processesInTree(const std::string& procDir, const std::string& tree) {
  char resolved[PATH_MAX];
  if (::realpath(tree.c_str(), resolved) == nullptr) return {};
  const std::string root = resolved;
  // The trailing slash keeps "/opt/ab" from matching the tree "/opt/a"; the tree itself matches
  // through the equality test.
  const std::string prefix = root == "/" ? root : root + "/";
  return scan(procDir, [&](int procFd, const std::string& name) {
    for (const char* what : {"exe", "cwd"}) {
      char buf[PATH_MAX];
      // Links are read relative to the open proc directory, and a link that cannot be read is
      // skipped. One byte of buf is left unused.
      ssize_t n = ::readlinkat(procFd, (name + "/" + what).c_str(), buf, sizeof buf - 1);
      if (n <= 0) continue;
      std::string_view target(buf, size_t(n));
      if (target == root || target.starts_with(prefix)) return true;
    }
    return false;
  });
}

bool processGone(const std::string& procDir, pid_t pid) {
  Result<std::string> status = readFile(joinPath(procDir, std::to_string(pid), "stat"), 4096);
  if (!status) return true;
  // The state follows the last ')', since comm may itself hold ')' or blanks: in "7 (a) b) S 1" it
  // is the 'S' two characters on. A stat that cannot be read, or is cut short, counts as gone.
  const size_t close = status.value().rfind(')');
  return close == std::string::npos || close + 2 >= status.value().size() ||
         status.value()[close + 2] == 'Z' || status.value()[close + 2] == 'X';
}

}  // namespace velmora
