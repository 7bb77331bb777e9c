// The release manifest, version.txt: reading it from the mirrors and parsing it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "download.h"
#include "error.h"

namespace velmora {

// The parsed release manifest.
struct VersionInfo {
  std::string Version;
  std::string DockerSHA256;
  std::string BinSHA256;  // digest of this architecture's tools archive
  std::string Architecture;
  // KERNEL_FEATURES: the kernel options (without "CONFIG_") the release's engine cannot start a
  // container without; empty when the manifest names none.
  std::vector<std::string> KernelFeatures;
  // The archives' sizes in bytes (DOCKER_SIZE, BIN_<ARCH>_SIZE), or -1 where the manifest names
  // none: older releases do not.
  int64_t DockerSize = -1;
  int64_t BinSize = -1;
};

// The most bytes a download of an archive of manifest size `size` (-1: none) may take.
inline int64_t archiveBound(int64_t size) { return size > 0 ? size : kMaxUnsizedArchiveBytes; }

// True for a VERSION the release tool also accepts: 1 to 128 letters, digits and ". _ + -",
// other than "." and "..". Such a version is one plain segment of a file name and a URL.
bool isValidVersion(std::string_view version);

// The names a release's archives have on the mirrors and in the download cache:
// "docker-VERSION.tar.gz" and "velmora-bin-VERSION-ARCH.tar.gz".
std::string engineArchiveName(std::string_view version);
std::string toolsArchiveName(std::string_view version, std::string_view arch);

// Parses manifest text for the architecture tag `arch` and checks that the three fields are
// present, that the version is valid, and that KERNEL_FEATURES and the sizes, when given, are
// valid.
Result<VersionInfo> parseVersionInfo(std::string_view text, std::string_view arch);

// Detects the architecture, downloads version.txt (at most kMaxManifestBytes) from `mirrors`
// into `cacheDir` and parses the bytes written there, read back through the descriptor. The
// download's events go to `events`; a signature that fails at a mirror is its kRejected event.
Result<VersionInfo> getVersionInfo(HttpClient& client, const HeldDir& cacheDir,
                                   const std::vector<Mirror>& mirrors = defaultMirrors(),
                                   const DownloadSink& events = {});

}  // namespace velmora
