/*
 * Parses PEM release keys into Ed25519 EVP_PKEY handles and checks a manifest's 64-byte signature
 * against them in turn. parseReleaseKeys fills ReleaseKeys through friend access, releaseKeysFrom
 * maps an empty text to no keys, and verifyManifestSignature succeeds on the first key that
 * verifies. OpenSSL's error queue is emptied after each reported failure and after each verify, so
 * a later reason never comes from an earlier failure.
 */
#include "signature.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace velmora {

namespace {

// OpenSSL's reason for the last failure on this thread, and the queue emptied.
std::string opensslReason() {
  unsigned long code = ERR_peek_last_error();
  // An empty queue (code 0) or a code without reason text gives "unknown error".
  std::string reason = code != 0 && ERR_reason_error_string(code) != nullptr
                           ? ERR_reason_error_string(code)
                           : "unknown error";
  ERR_clear_error();
  return reason;
}

}  // namespace

void ReleaseKeys::Free::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

Result<ReleaseKeys> parseReleaseKeys(std::string_view pem) {
  ReleaseKeys keys;
  bool unterminated = false;
  // unterminated is looked at only after every returned block has parsed, so a bad key ahead of it
  // is reported first.
  const std::vector<std::string_view> blocks = pemBlocks(pem, "PUBLIC KEY", &unterminated);
  for (std::string_view block : blocks) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(block.data(), int(block.size())),
                                                  BIO_free);
    EVP_PKEY* raw = bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (raw == nullptr) {
      // keys.size() + 1 numbers keys from 1: a failure in the third block reports 第 3 个.
      return errorf(Errc::kSignature, "第 %d 个公钥无法解析: %s", keys.size() + 1, opensslReason());
    }
    std::unique_ptr<EVP_PKEY, ReleaseKeys::Free> key(raw);
    if (!EVP_PKEY_is_a(key.get(), "ED25519")) {
      return errorf(Errc::kSignature, "第 %d 个公钥不是 Ed25519 密钥 (%s)", keys.size() + 1,
                    std::string_view(EVP_PKEY_get0_type_name(key.get())));
    }
    keys.keys_.push_back(std::move(key));
  }
  if (unterminated) return errorf(Errc::kSignature, "第 %d 个公钥不完整", keys.size() + 1);
  if (keys.keys_.empty()) return Error("未找到 PUBLIC KEY 公钥", Errc::kSignature);
  return keys;
}

Result<std::optional<ReleaseKeys>> releaseKeysFrom(std::string_view pem) {
  if (pem.empty()) return std::optional<ReleaseKeys>();
  Result<ReleaseKeys> keys = parseReleaseKeys(pem);
  if (!keys) return keys.error();
  return std::optional<ReleaseKeys>(std::move(keys).value());
}

Status verifyManifestSignature(std::string_view manifest, std::string_view signature,
                               const ReleaseKeys& keys) {
  // A wrong length is refused before any key is tried.
  if (signature.size() != kSignatureSize) {
    return errorf(Errc::kSignature, "签名长度无效: %d 字节 (应为 %d 字节)", signature.size(),
                  kSignatureSize);
  }
  for (const auto& key : keys.keys_) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 hashes the message itself: no digest of ours, the whole message in one call.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
      // A setup failure ends the check with a general error instead of moving on to the next key.
      return errorf("签名验证出错: %s", opensslReason());
    }
    const int rc = EVP_DigestVerify(
        ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
        reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size());
    // A mismatch can leave errors queued; clearing them keeps the next key's failure reason its
    // own.
    ERR_clear_error();
    if (rc == 1) return {};
  }
  return Error("签名与发布公钥不匹配", Errc::kSignature);
}

}  // namespace velmora
