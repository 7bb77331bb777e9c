#include "trees.h"

namespace velmora {

Status checkDeployment(const std::string& liveTree, const std::string& storageRoot) {
  (void)liveTree;
  (void)storageRoot;
  return {};
}

}  // namespace velmora
