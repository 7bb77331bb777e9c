// SHA-256 as the downloads take it: fed piece by piece as bytes are written, or read back from a
// file through its descriptor.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "error.h"

namespace velmora {

class Sha256 {
 public:
  Sha256();
  // False once the digest cannot be computed (it stays so).
  bool update(const char* data, size_t n);
  // The lower-case hex digest, or "" when the digest could not be computed.
  std::string finish();
  bool ok() const { return ok_; }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
  bool ok_ = false;
};

// Feeds bytes [from, to) of the open file `fd` (`path` names it in errors) into `hash`, read
// through `buf` of `bufSize` bytes.
Status hashFileRange(int fd, const std::string& path, int64_t from, int64_t to, Sha256& hash,
                     char* buf, size_t bufSize);

}  // namespace velmora
