// The one scan of /proc: the processes of a proc directory (a root, "/proc" on a device, a fake
// one in tests) that match, this process excluded.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// The processes named exactly `name` (their comm), in ascending order. A process that ends
// meanwhile is simply not counted.
std::vector<pid_t> processesNamed(const std::string& procDir, std::string_view name);

// The processes whose executable or working directory lies inside the directory `tree` (found
// through <pid>/exe and <pid>/cwd), in ascending order.
std::vector<pid_t> processesInTree(const std::string& procDir, const std::string& tree);

// Whether the process `pid` of `procDir` is gone (or a zombie, which holds no file any more).
bool processGone(const std::string& procDir, pid_t pid);

}  // namespace velmora
