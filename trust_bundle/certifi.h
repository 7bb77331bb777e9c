// The built-in trust bundle: a PEM text embedded into the binary at build time (embed.cmake), the
// installer's only source of trust anchors. Plain data: the pool code (cert.h) builds on it.
#pragma once

#include <string_view>

namespace velmora {

// The embedded PEM text: the bundle, followed by the distributor's extra anchors.
extern const std::string_view kBundlePem;

}  // namespace velmora
