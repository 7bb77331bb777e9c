// Reads what the device checks of device_check.h need, and the --check-device run. Only reads:
// nothing here writes, creates, locks or asks anything.
#pragma once

#include <cstdint>
#include <string>

#include "build_config.h"
#include "config.h"
#include "device_check.h"

namespace velmora {

// The installer's build time in seconds since the epoch (the build's SOURCE_DATE_EPOCH, or the
// commit's date; 0 when neither was known): a clock earlier than this is certainly wrong.
inline constexpr int64_t kBuildTime = VELMORA_BUILD_TIME;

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

// The kernel configuration from gzip data, at most `maxBytes` decompressed.
Result<std::string> gunzipConfig(std::string_view gz, size_t maxBytes = kMaxConfigBytes);

struct DeviceCheckConfig {
  DeviceProbePaths paths;
  std::string externalMounts{kExternalMounts};
  std::string internalStorage{kInternalStorage};
  int64_t buildTime = kBuildTime;
};

// --check-device: prints the whole table of checks, the storage candidates stage [1/5] would
// consider with their mount options, and the clock. Returns 0 when nothing of the blocking list
// is definitely missing, 1 otherwise.
int runDeviceCheck(const DeviceCheckConfig& config = {});

}  // namespace velmora
