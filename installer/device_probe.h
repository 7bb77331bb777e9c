// Reads what the device checks of device_check.h need, and the --check-device run. Only reads:
// nothing here writes, creates, locks or asks anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "device_check.h"

namespace velmora {

// Bounds of what is read: the compressed and the decompressed kernel configuration (real ones are
// 30 KiB and 250 KiB), and every other file.
inline constexpr size_t kMaxConfigGzBytes = size_t(1) << 20;
inline constexpr size_t kMaxConfigBytes = size_t(4) << 20;
inline constexpr size_t kMaxProcFileBytes = size_t(1) << 20;

// Where the kernel's files are (tests point them elsewhere).
struct DeviceProbePaths {
  std::string proc = "/proc";
  std::string cgroupRoot = "/sys/fs/cgroup";
};

// Reads uname, /proc/config.gz, /proc/modules, /proc/filesystems, /proc/self/ns, /proc/cgroups and
// what /sys/fs/cgroup is. A source that cannot be read is left empty.
KernelFacts readKernelFacts(const DeviceProbePaths& paths = {});

// The kernel configuration from gzip data, at most `maxBytes` decompressed: one whole member with
// nothing after it (what a second member or trailing bytes hold is not read, so the whole is
// refused and the configuration is unknown).
Result<std::string> gunzipConfig(std::string_view gz, size_t maxBytes = kMaxConfigBytes);

struct DeviceCheckConfig {
  DeviceProbePaths paths;
  std::string externalMounts{kExternalMounts};
  std::string internalStorage{kInternalStorage};
  int64_t buildTime = kBuildTime;
};

// What --check-device finds: the kernel's checks judged as a first install of a release with the
// default list (blockingOptions()), the storage stage [1/5] would choose, and the clock.
struct DeviceReport {
  KernelFacts facts;
  std::vector<Finding> findings;
  InstallVerdict verdict;
  bool needsRoot = false;    // this user may not look at the external disks
  std::string mountProblem;  // `mount` could not be run: why
  std::vector<std::pair<std::string, Result<uint64_t>>> candidates;  // ext4 disks, size in KiB
  std::optional<std::string> chosen;  // the candidate [1/5] would take
  bool undetermined = false;          // a candidate this user may not size, or no `mount`
  std::string storage;                // the root whose mount is checked: chosen, or the fallback
  std::optional<std::vector<Finding>> storageMount;  // nothing: its mount could not be read
  Finding clock;
  int64_t now = 0;        // the clock, seconds since the epoch
  int64_t buildTime = 0;  // the installer's build time (0: unknown)
};

// Reads the device as --check-device does (only reads).
DeviceReport gatherDeviceReport(const DeviceCheckConfig& config = {});

// --check-device --porcelain: one key=value line each, names stable for programs (docs/using.md).
std::string devicePorcelainText(const DeviceReport& report);

// --check-device: prints the whole table of checks, the storage candidates stage [1/5] would
// consider with their mount options, and the clock (or, with `porcelain`, the key=value lines).
// Returns 0 when a first install would go on, 1 when it would stop.
int runDeviceCheck(const DeviceCheckConfig& config = {}, bool porcelain = false);

}  // namespace velmora
