// Will the engine run on this device? Plain functions that turn what was read from the device
// (its kernel configuration, /proc and /sys files, the storage root's mount, the clock) into
// findings: each check is present, missing or unknown, with what it costs the user when it is
// missing. Nothing here reads the device (device_probe.h does).
//
// Evidence is combined per kernel option: anything that shows the option at work (a namespace in
// /proc/self/ns, a file system in /proc/filesystems, a controller in /proc/cgroups, "=y" in the
// configuration, "=m" with its module loaded) makes it present; otherwise anything that shows it
// absent (not set in the configuration, a namespace or controller the kernel does not list) makes
// it missing; otherwise ("=m" and the module not loaded, nothing readable) it is unknown. Only
// where /sys/fs/cgroup is cgroup2 does cgroup.controllers decide alone on the controllers, since
// a controller bound to a v1 hierarchy elsewhere cannot serve the engine there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
};

struct Finding {
  std::string name;  // "CONFIG_PID_NS", or a check of its own such as "内核版本"
  Impact impact = Impact::kInfo;
  Presence presence = Presence::kUnknown;
  // False for a check that this device's cgroup layout does not need (CGROUP_DEVICE under
  // cgroup2, CGROUP_BPF under v1): shown, never warned about.
  bool applies = true;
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

// The kernel checks: every option of the three lists, the kernel version, device control for
// this cgroup layout, and every option of `needed` (a release's list, without "CONFIG_") that the
// lists do not hold, in that order.
std::vector<Finding> checkKernel(const KernelFacts& facts,
                                 const std::vector<std::string>& needed = {});

// The kernel options the engine cannot start a container without (the blocking list), without
// "CONFIG_": what a release names by default.
std::vector<std::string> blockingOptions();

// --- A release's list of needed kernel features (the manifest's KERNEL_FEATURES) --------------

inline constexpr size_t kMaxKernelFeatures = 64;
inline constexpr size_t kMaxKernelFeatureName = 64;

// Parses a list of option names separated by blanks or commas: each of 1 to 64 upper-case
// letters, digits and "_", no "CONFIG_" prefix, at most 64 names. Repeated names count once.
Result<std::vector<std::string>> parseKernelFeatures(std::string_view value);

// --- What an installation does with the findings ------------------------------------------

struct InstallVerdict {
  std::vector<std::string> warnings;  // "⚠ 警告: …" lines, one per definitely missing feature
  std::vector<std::string> blockers;  // "CONFIG_…" names that stop a first install
};

// The lines an installation prints and what stops it: a warning for every kernel check that
// applies and is definitely missing (the "worth telling" class stays silent); a blocker for every
// option of `needed` that is definitely missing, on a first install only.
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

// "2026-12-17 15:30:05 UTC" for seconds since the epoch.
std::string utcText(int64_t seconds);

// The clock against the installer's build time (0: unknown): earlier is certainly wrong.
Finding checkClock(int64_t now, int64_t buildTime);

// What a certificate refused on time adds to its cause: the device's date and, when that is
// earlier than the build time, that the clock is certainly wrong and how to set it.
std::string clockNote(int64_t now, int64_t buildTime);

// --- The table of --check-device ------------------------------------------------------------

// One line of the table: the installer's mark, the check, its result, where it was read and
// what it affects.
std::string tableLine(const Finding& f);

}  // namespace velmora
