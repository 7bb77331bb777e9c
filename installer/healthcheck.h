// The release's health check, run once its deployment script has succeeded.
#pragma once

#include <string>

#include "config.h"
#include "error.h"

namespace velmora {

// Called by the driver once the deployment script of the tree now live has succeeded, with the
// storage root it was given: a failure here counts as a failed deployment, and the previous
// installation is restored as after a failing script.
//
// When the tree ships a health check (kHealthCheckName), it runs as `sh <check> <storage root>`
// with its output relayed like the script's (runHealthCheck), within `limit`; a tree without one
// passes, printing nothing. A check that is a symbolic link fails.
Status checkDeployment(const std::string& liveTree, const std::string& storageRoot,
                       Clock::duration limit = kHealthCheckLimit);

}  // namespace velmora
