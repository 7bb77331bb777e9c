// The release manifest, version.txt: reading it from the mirrors and parsing it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "download.h"
#include "error.h"

namespace velmora {

// The parsed release manifest.
struct VersionInfo {
  std::string Version;
  std::string DockerSHA256;
  std::string BinSHA256;  // digest of this architecture's tools archive
  std::string Architecture;
};

// True for a VERSION the release tool also accepts: 1 to 128 letters, digits and ". _ + -",
// other than "." and "..". Such a version is one plain segment of a file name and a URL.
bool isValidVersion(std::string_view version);

// The names a release's archives have on the mirrors and in the download cache:
// "docker-VERSION.tar.gz" and "velmora-bin-VERSION-ARCH.tar.gz".
std::string engineArchiveName(std::string_view version);
std::string toolsArchiveName(std::string_view version, std::string_view arch);

// Parses manifest text for the architecture tag `arch` and checks that the three fields are
// present and that the version is valid.
Result<VersionInfo> parseVersionInfo(std::string_view text, std::string_view arch);

// Detects the architecture, downloads version.txt (at most kMaxManifestBytes) from `mirrors`
// into `cacheDir` and parses the bytes written there, read back through the descriptor.
Result<VersionInfo> getVersionInfo(HttpClient& client, const HeldDir& cacheDir,
                                   const std::vector<Mirror>& mirrors = defaultMirrors());

}  // namespace velmora
