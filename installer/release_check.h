// A distributor's check of a published release, run as `velmora-installer --check` from any Linux
// host: for each mirror on its own, the manifest (and its signature when release keys are built
// in) and every archive it names are fetched with the installer's own client, trust bundle,
// limits, parser and digest check, each archive hashed as it streams, within the bounds an
// installation applies. Nothing is stored or touched: no file, no lock, no log, no device path. The
// report is English, one line per mirror and file, then whether the mirrors serve the same
// manifest.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cert.h"
#include "download.h"
#include "signature.h"

namespace velmora {

struct ReleaseCheckConfig {
  std::vector<Mirror> mirrors = defaultMirrors();
  CertPool trustPool = rootCertPool;
  std::string_view releaseKeyPem = kReleaseKeyPem;  // empty: the release is not signed
};

// Prints the report and returns the exit status: 0 when every mirror serves the complete, valid
// release and the same manifest, 1 otherwise.
int runReleaseCheck(const ReleaseCheckConfig& config);

}  // namespace velmora
