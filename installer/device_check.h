// Will the engine run on this device? Plain functions that turn what was read from the device
// (its kernel configuration, /proc and /sys files, the storage root's mount, the clock) into
// findings: each check is present, missing or unknown, with what it costs the user when it is
// missing. Nothing here reads the device (device_probe.h does).
//
// Evidence is combined per kernel option: anything that shows the option at work (a namespace in
// /proc/self/ns, a file system in /proc/filesystems, a controller in /proc/cgroups, "=y" in the
// configuration, "=m" with its module loaded) makes it present; otherwise anything that shows it
// absent (not set in the configuration, a namespace or controller the kernel does not list) makes
// it missing; otherwise ("=m" and the module not loaded, nothing readable) it is unknown.
//
// Cgroups are judged as the release's deployment script can set them up, not as they happen to be
// mounted now: a controller is there when /proc/cgroups lists it enabled (a v1 hierarchy, mounted
// anywhere or not at all) or cgroup2's cgroup.controllers lists it. Device control is one need
// met either way: an enabled v1 devices controller, or cgroup2 with CGROUP_BPF on a 4.15 kernel.
// What /sys/fs/cgroup is right now only matters for what the engine's runtime picks when it
// starts (cgroupLayoutNote).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "mounts.h"

namespace velmora {

enum class Presence { kPresent, kMissing, kUnknown };

// What a missing check costs: a container cannot start at all; a feature of the engine stops
// working; or something worth telling that changes little.
enum class Impact { kBlocking, kFeature, kInfo };

// What /sys/fs/cgroup is, by its file-system magic.
enum class CgroupLayout { kUnknown, kV1, kV2 };

// What was read from the device's kernel. An empty optional: that source could not be read.
struct KernelFacts {
  std::optional<std::string> release;      // uname's release, e.g. "5.10.43-android12-9"
  std::optional<std::string> config;       // /proc/config.gz, decompressed
  std::string configNote;                  // why there is no configuration, for the table
  std::optional<std::string> modules;      // /proc/modules
  std::optional<std::string> filesystems;  // /proc/filesystems
  std::optional<std::vector<std::string>> namespaces;  // the names in /proc/self/ns
  std::optional<std::string> cgroups;                  // /proc/cgroups
  CgroupLayout layout = CgroupLayout::kUnknown;
  std::optional<std::string> cgroup2Controllers;  // /sys/fs/cgroup/cgroup.controllers (cgroup2)
  std::optional<std::string> mounts;  // /proc/self/mounts: where the v1 hierarchies are mounted
};

// The check of the kernel's version, and the one of device control, by their names in findings.
inline constexpr std::string_view kVersionCheck = "内核版本 ≥ 3.10";
inline constexpr std::string_view kDeviceControlCheck = "设备控制";

struct Finding {
  std::string name;  // "CONFIG_PID_NS", or a check of its own such as "内核版本"
  Impact impact = Impact::kInfo;
  Presence presence = Presence::kUnknown;
  // False for a check that this device does not need (one way to device control when the other
  // serves): shown as fine.
  bool applies = true;
  // Not judged on its own: the finding named here carries the verdict (CGROUP_DEVICE and
  // CGROUP_BPF are two ways to device control). Shown, never warned about.
  std::string_view judgedBy;
  // True when the option being present is what costs something (ANDROID_PARANOID_NETWORK).
  bool harmfulWhenPresent = false;
  bool costWhenFine = true;  // the table names the cost also when all is well
  std::string result;        // "有", "缺少", "未知：编译为模块 veth，未加载", ...
  std::string source;        // where it was read
  std::string what;          // the warning's subject: "内核缺少 CONFIG_PID_NS"
  std::string cost;          // what the user loses
};

// True when the finding is bad news on this device: missing (present, for a harmful option).
bool isDefinitelyBad(const Finding& f);

// The kernel checks: the kernel version, every option of the three lists with device control after
// its two options, and every option of `needed` (a release's list, without "CONFIG_") that the
// lists do not hold, in that order.
std::vector<Finding> checkKernel(const KernelFacts& facts,
                                 const std::vector<std::string>& needed = {});

// The kernel options the engine cannot start a container without (the blocking list), without
// "CONFIG_": what a release names by default (make-release.sh's list). CGROUP_DEVICE and
// CGROUP_BPF in a list both mean device control.
std::vector<std::string> blockingOptions();

// Lines for --check-device about what /sys/fs/cgroup is now, and what that leaves the engine: its
// runtime picks v1 or v2 from there when it starts, so a deployment script that leaves cgroup2
// there gives it cgroup2's controllers only. Empty when there is nothing to say.
std::vector<std::string> cgroupLayoutNote(const KernelFacts& facts);

// Where each cgroup controller the engine uses is, for --check-device --porcelain: controller
// name and "v1:<mount point>", "v1:unmounted", "v1:elsewhere", "v2", "disabled", "missing" or
// "unknown".
std::vector<std::pair<std::string, std::string>> cgroupControllerPlaces(const KernelFacts& facts);

// --- A release's list of needed kernel features (the manifest's KERNEL_FEATURES) --------------

inline constexpr size_t kMaxKernelFeatures = 64;
inline constexpr size_t kMaxKernelFeatureName = 64;

// Parses a list of option names separated by blanks or commas: each of 1 to 64 upper-case
// letters, digits and "_", no "CONFIG_" prefix, at most 64 names. Repeated names count once.
Result<std::vector<std::string>> parseKernelFeatures(std::string_view value);

// --- What an installation does with the findings ------------------------------------------

struct InstallVerdict {
  std::vector<std::string> warnings;  // "⚠ 警告: …" lines, one per definitely missing feature
  std::vector<std::string> blockers;  // what stops a first install: "CONFIG_…" names and the like
};

// The lines an installation prints and what stops it: a warning for every kernel check that
// applies and is definitely missing (the "worth telling" class stays silent); on a first install
// only, a blocker for every need of `needed` that is definitely missing, and for a kernel older
// than 3.10, which no release can run on. --check-device judges with blockingOptions() as a
// first install.
InstallVerdict judgeInstall(const std::vector<Finding>& findings,
                            const std::vector<std::string>& needed, bool firstInstall);

// The failure line's detail for `blockers`.
std::string blockedMessage(const std::vector<std::string>& blockers);

// --- The storage root's mount ---------------------------------------------------------------

// The mount that holds `path` on device major:minor: among the entries of that device, the one
// whose mount point is the longest leading directory of `path` (a directory below a mount point,
// such as the internal fallback, is found too); else the last entry of that device.
std::optional<MountEntry> mountHolding(const std::vector<MountEntry>& mounts, unsigned major,
                                       unsigned minor, std::string_view path);

// noexec and nosuid of a storage root's mount (nodev costs the engine nothing).
std::vector<Finding> checkStorageMount(const std::string& root, const MountEntry& mount);

// --- The clock ------------------------------------------------------------------------------

// The clock against the installer's build time (0: unknown): earlier is certainly wrong.
Finding checkClock(int64_t now, int64_t buildTime);

// --- The table of --check-device ------------------------------------------------------------

// One line of the table: the installer's mark, the check, its result, where it was read and
// what it affects.
std::string tableLine(const Finding& f);

}  // namespace velmora
