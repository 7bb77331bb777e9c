/*
 * Wraps an OpenSSL EVP SHA-256 context whose failure sticks in ok_, which turns later updates and
 * finish into no-ops; hashFileRange feeds a file range into it through the caller's buffer.
 */
#include "sha256.h"

#include <algorithm>

#include "fs.h"

namespace velmora {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
  ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
}

bool Sha256::update(const char* data, size_t n) {
  ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), data, n) == 1;
  return ok_;
}

std::string Sha256::finish() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // Each digest byte becomes two hex digits, high nibble first: 0xa5 gives "a5".
  for (unsigned i = 0; i < len; ++i) {
    hex.push_back(kHex[md[i] >> 4]);
    hex.push_back(kHex[md[i] & 15]);
  }
  return hex;
}

Status hashFileRange(int fd, const std::string& path, int64_t from, int64_t to, Sha256& hash,
                     char* buf, size_t bufSize) {
  while (from < to) {
    // At most bufSize bytes per step: with bufSize 4096 and 10000 bytes left, the steps are 4096,
    // 4096 and 1808.
    const size_t n = size_t(std::min<int64_t>(to - from, int64_t(bufSize)));
    if (Status s = preadAll(fd, buf, n, from, path); !s) return s;
    if (!hash.update(buf, n)) return Error{"sha256: digest update failed"};
    from += int64_t(n);
  }
  return {};
}

}  // namespace velmora
