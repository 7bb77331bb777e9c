/*
 * A tree without the check passes at once; otherwise checkNoSymlinkBelow must pass for the check's
 * path under liveTree before runHealthCheck runs it.
 */
#include "healthcheck.h"

#include "cmd.h"
#include "fs.h"
#include "trees.h"

namespace velmora {

Status checkDeployment(const std::string& liveTree, const std::string& storageRoot,
                       Clock::duration limit) {
  const std::string check = joinPath(liveTree, kHealthCheckName);
  if (pathState(check) == PathState::kAbsent) return {};
  if (Status s = checkNoSymlinkBelow(liveTree, check); !s) return s;
  return runHealthCheck(check, storageRoot, limit);
}

}  // namespace velmora
