// The installation sequence: the stages in their fixed order, every line the driver prints, and
// the exit status of the run.
//
// Around the stages: right after the banner the run takes the installer's lock (lock.h) and
// starts its log (console.h), so a second run refuses before it touches anything; the HTTP
// client lives only through the downloads; once both archives are verified, and before anything
// is stopped, the destination's file system must have room for them ("✗ 错误: 空间不足: …");
// the unpacked tree is flushed to its file system once before the deployment script runs; and a
// stop request (SIGINT, SIGTERM) ends the run only between stages that change the device
// (signals.h): exit status 130 or 143 after "✗ 已中断".
//
// Once the manifest is read, the device's kernel is checked against what the engine needs
// (device_check.h): a "⚠ 警告: …" line for each feature it certainly lacks, nothing otherwise;
// on a first install (neither the docker directory nor the supervisor exists yet) a feature
// the manifest's KERNEL_FEATURES names and the kernel certainly lacks ends the run there, before
// anything is downloaded or stopped.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "cert.h"
#include "cmd.h"
#include "config.h"
#include "console.h"
#include "device_probe.h"
#include "download.h"
#include "local_source.h"

namespace velmora {

// What the run works with. The defaults are the installer's fixed values; nothing sets them at
// run time but --from DIR (tests point them into a temporary directory and at local servers).
struct InstallConfig {
  std::string dataLocal{kDataLocal};  // the engine archive is unpacked here...
  std::string dockerDir{kDockerDir};  // ...and lands here, deployment script included
  std::string binDir{kBinDir};
  std::string internalStorage{kInternalStorage};
  std::string externalMounts{kExternalMounts};  // where external disks are mounted
  std::vector<Mirror> mirrors = defaultMirrors();
  CertPool trustPool = rootCertPool;
  std::string lockPath{kLockPath};
  std::string logPath{kLogPath};
  std::string installerCopyDir{kInstallerCopyDir};
  int inputFd = STDIN_FILENO;  // answers to the storage questions
  SupervisorSettings supervisor;
  Clock::duration consoleWaitLimit = kConsoleWaitLimit;
  bool deviceCheck = true;  // false with --skip-device-check: no check, no line of it
  DeviceProbePaths deviceProbe;
  Clock::duration healthCheckLimit = kHealthCheckLimit;
  // --from DIR: the release is read from this directory, with these rules, instead of the
  // mirrors; no connection is made and the download cache is neither used nor tidied.
  std::string fromDir;
  LocalSourceRules fromRules;
};

// --- Where [4/5] builds the new tree -----------------------------------------------------------

// What is measured before anything is stopped, for decidePlacement() (bytes as the file system
// counts its blocks).
struct PlacementFacts {
  bool hasLive = false;  // something is installed at the docker directory
  bool mounted = false;  // the docker directory is a mount point of its own: no switch possible
  bool known = false;    // the destination's file system could be queried (the rest is its)
  int64_t freeBytes = 0, freeInodes = 0;
  bool inodeLimit = false;                  // the file system has a fixed number of inodes
  int64_t lowStorage = 0;                   // what must stay free (Android's low-storage threshold)
  bool stageCounted = false;                // what a stage needs could be counted
  int64_t stageBytes = 0, stageInodes = 0;  // the release unpacked plus what is carried over
  int64_t freedBytes = 0, freedInodes = 0;  // the tree before the previous, removed first
  int64_t inPlaceBytes = 0, inPlaceInodes = 0;  // unpacking over the live tree
  bool clash = false;  // an entry of the release changes its kind against the live tree
};

enum class PlacementChoice {
  kStaged,          // in the stage, the previous tree kept
  kInPlace,         // a first install with no room for a stage, or nothing to measure
  kInPlaceNoRoom,   // over the live tree: no room for two trees (warned)
  kInPlaceMounted,  // over the live tree: it is a mount point of its own (warned)
  kNoRoomBytes,     // refused: not even room in place
  kNoRoomInodes,
  kClash,  // refused: in place, the release cannot change an entry's kind
};

// What a stage or an installation in place needs, with the margin for what no count sees
// (directory and extent blocks): a 1/64 and a megabyte more.
int64_t withRoomMargin(int64_t bytes);

// A stage when it fits the free blocks and inodes (with the tree before the previous given back)
// and leaves the low-storage threshold free; else in place when that fits; else the refusal.
PlacementChoice decidePlacement(const PlacementFacts& facts);

// Runs every stage and returns the process's exit status: 0 after the closing banner, 1 after
// the failure line of the first hard failure, 128 + the signal after a stop request.
int runInstallation(const InstallConfig& config);

}  // namespace velmora
