// The installation sequence: the stages in their fixed order, every line the driver prints, and
// the exit status of the run.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "cert.h"
#include "cmd.h"
#include "config.h"
#include "download.h"

namespace velmora {

// What the run works with. The defaults are the installer's fixed values; nothing sets them at
// run time (tests point them into a temporary directory and at local servers).
struct InstallConfig {
  std::string dataLocal{kDataLocal};  // the engine archive is unpacked here...
  std::string dockerDir{kDockerDir};  // ...and lands here, deployment script included
  std::string binDir{kBinDir};
  std::string internalStorage{kInternalStorage};
  std::string externalMounts{kExternalMounts};  // where external disks are mounted
  std::vector<Mirror> mirrors = defaultMirrors();
  CertPool trustPool = rootCertPool;
  int inputFd = STDIN_FILENO;  // answers to the storage questions
  SupervisorSettings supervisor;
};

// Runs every stage and returns the process's exit status: 0 after the closing banner, 1 after
// the failure line of the first hard failure.
int runInstallation(const InstallConfig& config);

}  // namespace velmora
