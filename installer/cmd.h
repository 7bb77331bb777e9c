// Device commands: the storage root, the processor architecture, the old supervisor and the
// deployment script. Choices are plain functions over text; the rest runs the device's commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config.h"
#include "error.h"

namespace velmora {

// --- Storage root ------------------------------------------------------------------------------

// Size lookup for a mount point, in KiB.
using DiskSizeFn = std::function<Result<uint64_t>(const std::string&)>;

// Picks, from the output of `mount`, the mount point of the largest ext4 file system whose mount
// point starts with `prefix`. The mount point is the text between " on " and " type " of a
// line; a line that merely holds the directory's path elsewhere is no candidate. Lines that
// cannot be parsed or sized are skipped; among equal sizes the first listed wins; a size of 0 is
// never chosen.
std::optional<std::string> chooseDiskMount(std::string_view mountOutput, const DiskSizeFn& sizeOf,
                                           std::string_view prefix = kExternalMounts);

// The storage root: the largest external ext4 disk mounted under `externalMounts`, or the
// internal directory `fallbackDir` after the user confirms it twice (answers read from
// `inputFd`).
Result<std::string> detectDiskMount(const std::string& fallbackDir, int inputFd,
                                    std::string_view externalMounts = kExternalMounts);

// Total size of the file system holding `path`, in KiB.
Result<uint64_t> getDiskSize(const std::string& path);

// Creates the directory `path` (trimmed) and warns when it is not on ext4; returns the trimmed
// path.
Result<std::string> ensureDiskRoot(const std::string& path);

// Prints `question` and reads one answer line; true only for "y" or "yes" in any case.
bool promptYesNo(std::string_view question, int inputFd);

// --- Architecture --------------------------------------------------------------------------

// Maps a machine name as `uname -m` prints it to the architecture tag "x86_64" or "arm64".
Result<std::string> architectureTag(std::string_view machine);
// Runs `uname -m` and maps its answer.
Result<std::string> detectArchitecture();

// --- Supervisor ----------------------------------------------------------------------------

struct SupervisorSettings {
  std::string supervisordPath{kSupervisordPath};
  std::chrono::milliseconds stopPause = kSupervisorStopPause;
  std::chrono::milliseconds killPause = kSupervisorKillPause;
  std::chrono::milliseconds stopLimit = kSupervisorStopLimit;  // then `ctl stop all` is killed
};

// Stops the programs of a supervisor left by an earlier installation and kills its processes.
// Never fails: every outcome is reported on the console; a stop command that runs past its limit
// is killed (with its process group) and reported like one that failed.
void stopSupervisord(const SupervisorSettings& settings);

// Kills every process named exactly supervisord with signal 9; finding none is success.
Status killSupervisordProcesses(std::chrono::milliseconds pause);

// --- Deployment script ---------------------------------------------------------------------

// Runs `sh scriptPath storageRoot` in a session of its own, relaying its standard output and
// standard error to the console line by line; returns once the shell itself has exited and its
// buffered output is shown. While it runs, a stop request is passed on to its process group.
// With a `limit`, a script still running when it passes is killed with its process group
// (SIGKILL) and the result says so ("脚本执行失败: killed after 120 s without exiting").
Status executeScript(const std::string& scriptPath, const std::string& storageRoot,
                     std::optional<Clock::duration> limit = std::nullopt);

// The health check a release may ship: `sh checkPath storageRoot`, run and relayed as the
// deployment script is, within `limit`, between the lines "⏳ 运行健康检查..." and
// "✓ 健康检查通过". A failure or a time-out is an error (printed by the caller).
Status runHealthCheck(const std::string& checkPath, const std::string& storageRoot,
                      Clock::duration limit);

// Relays the lines read from `fd` to the console until end of stream or a read error. When
// `wakeFd` becomes readable, relays what `fd` holds at that moment and returns. A line longer
// than 65,536 bytes is relayed in pieces of that size.
void streamOutput(int fd, int wakeFd);

}  // namespace velmora
