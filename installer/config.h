// The installer's fixed values. Nothing overrides them at run time; the mirror origins are set
// when the installer is built (see build_config.h.in).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "build_config.h"

namespace velmora {

// Device paths.
inline constexpr std::string_view kDataLocal = "/data/local";
inline constexpr std::string_view kDockerDir = "/data/local/docker";
inline constexpr std::string_view kBinDir = "/data/local/docker/bin";
inline constexpr std::string_view kSupervisordPath = "/data/local/docker/bin/supervisord";
inline constexpr std::string_view kInternalStorage = "/data/local/docker-storage";
inline constexpr std::string_view kExternalMounts = "/mnt/media_rw/";
// One run at a time: the lock every run holds, and the transcript of the last run (and the one
// before it, with ".1" appended).
inline constexpr std::string_view kLockPath = "/data/local/.velmora-installer.lock";
inline constexpr std::string_view kLogPath = "/data/local/tmp/velmora-installer.log";
// The root-only copy of the installer that the PC script keeps on the device (--uninstall removes
// it).
inline constexpr std::string_view kInstallerCopyDir = "/data/local/.velmora-installer-bin";

// Mirrors, tried in this order; each serves its files under origin + kMirrorPath.
inline constexpr std::string_view kMirrorPath = "/binary/velmora";
inline constexpr std::string_view kMirrorCdnOrigin = VELMORA_MIRROR_CDN_ORIGIN;
inline constexpr std::string_view kMirrorServerOrigin = VELMORA_MIRROR_SERVER_ORIGIN;

// The clock of every limit, deadline and progress interval.
using Clock = std::chrono::steady_clock;

// The installer's build time in seconds since the epoch (the build's SOURCE_DATE_EPOCH, or the
// commit's date; 0 when neither was known): a clock earlier than this is certainly wrong.
inline constexpr int64_t kBuildTime = VELMORA_BUILD_TIME;

// Network limits.
inline constexpr std::chrono::seconds kConnectAndReadTimeout{120};
inline constexpr std::chrono::seconds kRequestTimeout{600};
inline constexpr int kMaxRequestsPerDownload = 10;
// Parallel ranges: how long a connection may deliver nothing before its range goes to another.
inline constexpr std::chrono::seconds kRangeStallLimit{10};
// The speed floor of an attempt while a later mirror is still to be tried: at least this many
// bytes in every such window, over all its connections.
inline constexpr std::chrono::seconds kSpeedFloorWindow{30};
inline constexpr int64_t kSpeedFloorBytes = 960 * 1024;

// The release manifest: its size as downloaded (after any gzip decoding), and the longest VERSION
// (the release tool applies the same limit).
inline constexpr int64_t kMaxManifestBytes = 64 * 1024;
inline constexpr size_t kMaxVersionLength = 128;
// An archive's download is bounded by its size in the manifest (DOCKER_SIZE, BIN_<ARCH>_SIZE),
// which may name at most kMaxArchiveSize; without one, by kMaxUnsizedArchiveBytes.
inline constexpr int64_t kMaxArchiveSize = int64_t(1) << 40;
inline constexpr int64_t kMaxUnsizedArchiveBytes = int64_t(2) << 30;

// Pauses of the supervisor stage, and how long its stop command may run before it is killed.
inline constexpr std::chrono::seconds kSupervisorStopPause{2};
inline constexpr std::chrono::seconds kSupervisorKillPause{1};
inline constexpr std::chrono::seconds kSupervisorStopLimit{60};

// How long the release's health check may run before it is killed.
inline constexpr std::chrono::seconds kHealthCheckLimit{120};

}  // namespace velmora
