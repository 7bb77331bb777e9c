// The built-in trust bundle: a PEM text embedded into the binary at build time (embed.cmake), the
// installer's only source of trust anchors.
#pragma once

#include <string_view>

#include "cert.h"

namespace velmora {

// The embedded PEM text.
extern const std::string_view kBundlePem;

// A new pool filled from the built-in bundle. Blocks that do not parse are skipped.
CertPool CACerts();

}  // namespace velmora
