// Signed releases: the distributor's Ed25519 release keys, embedded at build time
// (release_key/embed.cmake), and the check of version.txt's detached signature, version.txt.sig:
// the 64 raw bytes that `openssl pkeyutl -sign -rawin` writes over the manifest's exact bytes.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace velmora {

// The name a mirror serves the manifest's signature under, next to version.txt.
inline constexpr std::string_view kSignatureFileName = "version.txt.sig";
// An Ed25519 signature's size; a signature file of any other size is refused.
inline constexpr size_t kSignatureSize = 64;

// The embedded PEM text of the release keys; empty when the installer was built without one.
extern const std::string_view kReleaseKeyPem;

// One or more Ed25519 public keys; a signature made by any of them is accepted.
class ReleaseKeys {
 public:
  size_t size() const { return keys_.size(); }

 private:
  struct Free {
    void operator()(EVP_PKEY* k) const;
  };
  friend Result<ReleaseKeys> parseReleaseKeys(std::string_view pem);
  friend Status verifyManifestSignature(std::string_view manifest, std::string_view signature,
                                        const ReleaseKeys& keys);
  std::vector<std::unique_ptr<EVP_PKEY, Free>> keys_;
};

// Every PUBLIC KEY block of `pem`. Fails when there is none, or when one does not parse or is
// not an Ed25519 key: a key list with a key the distributor did not mean is never half used.
Result<ReleaseKeys> parseReleaseKeys(std::string_view pem);

// The release keys of a build (kReleaseKeyPem, or what a test gives): none when `pem` is empty,
// the keys when it parses, parseReleaseKeys's error when it does not.
Result<std::optional<ReleaseKeys>> releaseKeysFrom(std::string_view pem);

// Checks `signature` (the signature file's bytes) over `manifest` (version.txt's exact bytes)
// against each key in turn; success as soon as one verifies it.
Status verifyManifestSignature(std::string_view manifest, std::string_view signature,
                               const ReleaseKeys& keys);

}  // namespace velmora
