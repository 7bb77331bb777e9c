// Release signatures: the release keys and the check of version.txt's signature, with keys made
// by the test, and the configure-time check and embedding of a key file (release_key/embed.cmake).
#include "signature.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "process.h"
#include "test_util.h"

namespace velmora {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using velmora::testing::readFileOrDie;
using velmora::testing::TempDir;
using velmora::testing::writeFile;

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// checked aborts when OpenSSL returns a null key, so a failed key generation stops the test
// binary. Otherwise it hands the key to a unique_ptr that frees it with EVP_PKEY_free.
Key checked(EVP_PKEY* k) {
  if (k == nullptr) std::abort();
  return Key(k, EVP_PKEY_free);
}
// EVP_PKEY_Q_keygen makes a fresh key on each call, so every test run signs with new keys.
Key newKey(const char* type) { return checked(EVP_PKEY_Q_keygen(nullptr, nullptr, type)); }
// The P-256 and 2048-bit RSA keys are used only as key types the parsers must refuse.
Key ecKey() { return checked(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }
Key rsaKey() { return checked(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048))); }
Key ed25519() { return newKey("ED25519"); }

// The key is written as a "BEGIN PUBLIC KEY" PEM block into a memory BIO. It is copied out before
// the BIO is freed on return.
std::string publicPem(const Key& k) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PUBKEY(bio.get(), k.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size_t(n));
}

std::string privatePem(const Key& k) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // The null cipher and passphrase write the private key unencrypted, giving a PRIVATE KEY block
  // to place next to the public ones.
  PEM_write_bio_PrivateKey(bio.get(), k.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size_t(n));
}

// What `openssl pkeyutl -sign -rawin` writes: the 64-byte Ed25519 signature of `msg`.
std::string sign(const Key& k, std::string_view msg) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string sig(64, '\0');
  size_t len = sig.size();
  // Ed25519 is signed in one shot with no digest, so EVP_DigestSignInit gets a null digest, and
  // EVP_DigestSign fills the 64-byte buffer and sets len.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1) {
    std::abort();
  }
  sig.resize(len);
  return sig;
}

ReleaseKeys keysOf(const std::string& pem) {
  Result<ReleaseKeys> keys = parseReleaseKeys(pem);
  // Without keys the test cannot go on, so the parse message is recorded before aborting.
  if (!keys) {
    ADD_FAILURE() << keys.message();
    std::abort();
  }
  return std::move(keys).value();
}

// The manifest's exact bytes, final newline included, are what gets signed.
const std::string kManifest =
    "VERSION=27.5.1\nDOCKER_SHA256=ab12\nBIN_X86_64_SHA256=cd34\nBIN_ARM64_SHA256=ef56\n";

// --- Verification --------------------------------------------------------------------------------

class SignatureTest : public ::testing::Test {
 protected:
  // Each fixture makes two independent keys. a_ is the release key in most tests, and b_ is the
  // other signer.
  Key a_ = ed25519();
  Key b_ = ed25519();
};

TEST_F(SignatureTest, OnlyTheExactBytesSignedByAReleaseKeyPass) {
  const ReleaseKeys keys = keysOf(publicPem(a_));
  const std::string good = sign(a_, kManifest);
  EXPECT_TRUE(verifyManifestSignature(kManifest, good, keys).ok());

  // This one message is expected for every signature of the right length that does not verify.
  const std::string kMismatch = "签名与发布公钥不匹配";
  // Signed by someone else: a mirror that re-signs its own manifest.
  EXPECT_EQ(verifyManifestSignature(kManifest, sign(b_, kManifest), keys).message(), kMismatch);
  // One byte of the manifest changed anywhere, a "\r\n" line end, a byte added or dropped.
  for (size_t at : {size_t(0), kManifest.find("ab12"), kManifest.size() - 1}) {
    std::string changed = kManifest;
    // Flipping the lowest bit of the first byte, a byte inside the first hash value, and the last
    // byte gives three one-byte changes.
    changed[at] ^= 0x01;
    EXPECT_EQ(verifyManifestSignature(changed, good, keys).message(), kMismatch) << "byte " << at;
  }
  // Ending the first line with CRLF instead of LF changes the bytes, so the check fails.
  EXPECT_FALSE(verifyManifestSignature(
                   "VERSION=27.5.1\r\n" + kManifest.substr(kManifest.find('\n') + 1), good, keys)
                   .ok());
  EXPECT_FALSE(verifyManifestSignature(kManifest + "\n", good, keys).ok());
  EXPECT_FALSE(verifyManifestSignature(kManifest.substr(1), good, keys).ok());
  // One bit of the signature changed.
  std::string flipped = good;
  // Flipping the top bit of byte 40 of the 64 leaves the length valid, so the mismatch message is
  // the one returned.
  flipped[40] ^= 0x80;
  EXPECT_EQ(verifyManifestSignature(kManifest, flipped, keys).message(), kMismatch);
  // A signature over an empty manifest is a signature like any other.
  EXPECT_TRUE(verifyManifestSignature("", sign(a_, ""), keys).ok());
  // A signature over the empty text does not verify the real manifest.
  EXPECT_FALSE(verifyManifestSignature(kManifest, sign(a_, ""), keys).ok());
}

TEST_F(SignatureTest, SignatureFilesOfAnotherSizeAreRefused) {
  const ReleaseKeys keys = keysOf(publicPem(a_));
  const std::string good = sign(a_, kManifest);
  struct Case {
    std::string name, sig;
  } cases[] = {
      {"empty", ""},
      {"truncated", good.substr(0, 63)},
      {"newline appended", good + "\n"},
      {"twice", good + good},
      {"several megabytes", good + std::string(4 << 20, 'x')},
  };
  for (const Case& c : cases) {
    // The size is checked first: every length other than 64 bytes gets this message with the
    // actual byte count, up to a length of several megabytes.
    EXPECT_EQ(verifyManifestSignature(kManifest, c.sig, keys).message(),
              format("签名长度无效: %d 字节 (应为 64 字节)", c.sig.size()))
        << c.name;
  }
}

TEST_F(SignatureTest, AnyKeyOfTheListVerifies) {
  // Rotation: the old and the new key are both built in while releases move to the new one.
  const ReleaseKeys both = keysOf(publicPem(a_) + publicPem(b_));
  // Two concatenated PEM blocks give two keys.
  ASSERT_EQ(both.size(), 2u);
  EXPECT_TRUE(verifyManifestSignature(kManifest, sign(a_, kManifest), both).ok());
  EXPECT_TRUE(verifyManifestSignature(kManifest, sign(b_, kManifest), both).ok());
  Key c = ed25519();
  // A third key, c, is in neither list.
  EXPECT_FALSE(verifyManifestSignature(kManifest, sign(c, kManifest), both).ok());
  // Once the old key is dropped, its signatures no longer count.
  const ReleaseKeys newOnly = keysOf(publicPem(b_));
  // With only b_ listed, a_'s signature fails.
  EXPECT_FALSE(verifyManifestSignature(kManifest, sign(a_, kManifest), newOnly).ok());
}

// --- Key files -----------------------------------------------------------------------------------

TEST_F(SignatureTest, KeyFiles) {
  Key ec = ecKey();
  Key ed448 = newKey("ED448");
  // The PEM frame is valid, but its body does not parse as a public key.
  const std::string broken = "-----BEGIN PUBLIC KEY-----\nbm90IGEga2V5\n-----END PUBLIC KEY-----\n";
  struct Case {
    std::string name, pem;
    size_t keys;        // when accepted
    std::string error;  // "" when accepted; otherwise the start of the message
  } cases[] = {
      {"one key", publicPem(a_), 1, ""},
      {"two keys between comments",
       "# release key 2026\n" + publicPem(a_) + "\n# next key\n" + publicPem(b_), 2, ""},
      {"private key next to the public one", privatePem(a_) + publicPem(a_), 1, ""},
      {"empty", "", 0, "未找到 PUBLIC KEY 公钥"},
      {"private key only", privatePem(a_), 0, "未找到 PUBLIC KEY 公钥"},
      {"an EC key", publicPem(ec), 0, "第 1 个公钥不是 Ed25519 密钥 (EC)"},
      {"Ed448 after a good key", publicPem(a_) + publicPem(ed448), 0,
       "第 2 个公钥不是 Ed25519 密钥 (ED448)"},
      {"not a key", broken, 0, "第 1 个公钥无法解析: "},
      {"cut off", publicPem(a_).substr(0, 60), 0, "第 1 个公钥不完整"},
  };
  for (const Case& c : cases) {
    Result<ReleaseKeys> keys = parseReleaseKeys(c.pem);
    if (c.error.empty()) {
      ASSERT_TRUE(keys.ok()) << c.name << ": " << keys.message();
      EXPECT_EQ(keys.value().size(), c.keys) << c.name;
    } else {
      ASSERT_FALSE(keys.ok()) << c.name;
      // Only the prefix is compared, because the unparsable-key message goes on with further
      // detail.
      EXPECT_EQ(keys.message().substr(0, c.error.size()), c.error) << c.name;
    }
  }
}

// --- Embedding at configure time -----------------------------------------------------------------

std::string sourceDir() {
  const char* env = std::getenv("VELMORA_SOURCE_DIR");
  const std::string file = __FILE__;
  // VELMORA_SOURCE_DIR wins when set. Otherwise the source root is taken as this file's path up to
  // "/tests/".
  return env ? env : file.substr(0, file.rfind("/tests/"));
}

// Runs release_key/embed.cmake on `in` (with the openssl command) into dir/out.cc.
ProcessResult embed(const TempDir& dir, const std::string& in) {
  // CMake runs the script in -P mode with IN, OUT and OPENSSL defined. Output and error are
  // captured together so messages can be checked.
  return runProcess({"cmake", "-DIN=" + in, "-DOUT=" + (dir / "out.cc"), "-DOPENSSL=openssl", "-P",
                     sourceDir() + "/release_key/embed.cmake"},
                    Capture::kCombined);
}

std::string embeddedPem(const TempDir& dir) {
  const std::string cc = readFileOrDie(dir / "out.cc");
  // 14 is the length of the opening R"velmora_key( delimiter. The text up to the closing delimiter
  // is the embedded raw string body.
  const size_t begin = cc.find("R\"velmora_key(") + 14;
  return cc.substr(begin, cc.find(")velmora_key\"") - begin);
}

// CMake's message with its line wrapping undone.
std::string oneLine(const std::string& text) {
  std::string out;
  // Each field is followed by one space, so the result ends with a space. The tests only check
  // substrings, so that space does not matter.
  for (std::string_view word : fields(text)) out += std::string(word) + " ";
  return out;
}

TEST_F(SignatureTest, ConfigureEmbedsOnlyEd25519PublicKeys) {
  TempDir dir;
  // The distributor's whole key file by mistake: only the public blocks may end up in the binary.
  writeFile(dir / "keys.pem", "# 2026\n" + privatePem(a_) + publicPem(a_) + "\n" + publicPem(b_));
  ProcessResult r = embed(dir, dir / "keys.pem");
  ASSERT_TRUE(r.status.ok()) << r.output;
  const std::string pem = embeddedPem(dir);
  // Exactly the two public blocks, in file order, are embedded; the comment, the private block and
  // the blank line are dropped.
  EXPECT_EQ(pem, publicPem(a_) + publicPem(b_));
  EXPECT_THAT(pem, Not(HasSubstr("PRIVATE")));
  EXPECT_EQ(keysOf(pem).size(), 2u);

  // No key file: an empty text, the installer reads unsigned releases.
  r = embed(dir, "");
  ASSERT_TRUE(r.status.ok()) << r.output;
  EXPECT_EQ(embeddedPem(dir), "");
}

TEST_F(SignatureTest, ConfigureRefusesKeyFilesWithoutAnEd25519Key) {
  Key ec = ecKey();
  Key rsa = rsaKey();
  TempDir dir;
  struct Case {
    std::string name, pem, message;
  } cases[] = {
      {"no public key", privatePem(a_), "holds no PEM PUBLIC KEY block"},
      {"an EC key after a good one", publicPem(a_) + publicPem(ec),
       "key 2 of " + (dir / "in.pem") + " is not an Ed25519 key"},
      {"an RSA key", publicPem(rsa), "key 1 of " + (dir / "in.pem") + " is not an Ed25519 key"},
      {"not a key", "-----BEGIN PUBLIC KEY-----\nbm90IGEga2V5\n-----END PUBLIC KEY-----\n",
       "key 1 of " + (dir / "in.pem") + " does not parse as a public key"},
  };
  for (const Case& c : cases) {
    writeFile(dir / "in.pem", c.pem);
    (void)::unlink((dir / "out.cc").c_str());
    ProcessResult r = embed(dir, dir / "in.pem");
    EXPECT_FALSE(r.status.ok()) << c.name;
    EXPECT_THAT(oneLine(r.output), HasSubstr(c.message)) << c.name;
    EXPECT_NE(::access((dir / "out.cc").c_str(), F_OK), 0) << c.name << ": wrote the source";
  }
  // A missing file fails, and the message names the VELMORA_RELEASE_KEY setting and the path.
  ProcessResult r = embed(dir, dir / "missing.pem");
  EXPECT_FALSE(r.status.ok());
  EXPECT_THAT(oneLine(r.output),
              HasSubstr("VELMORA_RELEASE_KEY: no such file: " + (dir / "missing.pem")));
}

}  // namespace
}  // namespace velmora
