/*
 * Turns the embedded PEM trust bundle into a certificate pool.
 */
#include "certifi.h"

namespace velmora {

// Parses the bundle again on every call.
CertPool CACerts() { return certPoolFromPEM(kBundlePem); }

}  // namespace velmora
