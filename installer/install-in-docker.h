// The installation sequence and the release manifest reader.
#pragma once

#include <string>
#include <string_view>

#include "download.h"
#include "error.h"

namespace velmora {

// The parsed release manifest, version.txt.
struct VersionInfo {
  std::string Version;
  std::string DockerSHA256;
  std::string BinSHA256;  // digest of this architecture's tools archive
  std::string Architecture;
};

// Parses manifest text for the architecture tag `arch` and checks that the three fields are
// present and that the version is safe to use in file names and URLs.
Result<VersionInfo> parseVersionInfo(std::string_view text, std::string_view arch);

// Detects the architecture, downloads version.txt into `cacheDir` and parses it.
Result<VersionInfo> getVersionInfo(HttpClient& client, const std::string& cacheDir);

}  // namespace velmora
