/*
 * Implements the shared test helpers. RAII classes undo in their destructor what their constructor
 * did: a temporary directory, the PATH variable, and fd 1 redirected to a file. Alongside them are
 * file wrappers that throw instead of returning errors, OpenSSL-based SHA-256 and Ed25519 signing,
 * and a one-shot gzip encoder. onSmallDisk runs a callback in a forked child that has a private
 * tmpfs mount and passes its string result back through a pipe.
 */
#include "test_util.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "fs.h"

namespace velmora::testing {

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // Each digest byte gives two digits, high nibble first: 0xa5 gives "a5"; len is 32 for SHA-256.
  for (unsigned i = 0; i < len; ++i) {
    hex.push_back(kHex[md[i] >> 4]);
    hex.push_back(kHex[md[i] & 15]);
  }
  return hex;
}

// The key is owned here and freed in the destructor; copying is deleted, so it is freed exactly
// once.
TestReleaseKey::TestReleaseKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
  if (key_ == nullptr) throw std::runtime_error("cannot make an Ed25519 key");
}
TestReleaseKey::~TestReleaseKey() { EVP_PKEY_free(key_); }

std::string TestReleaseKey::publicPem() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PUBKEY(bio.get(), key_);
  char* data = nullptr;
  // data points into the BIO's own buffer, so it is copied into the string before the unique_ptr
  // frees the BIO.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size_t(n));
}

std::string TestReleaseKey::sign(std::string_view msg) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string sig(64, '\0');
  size_t len = sig.size();
  // Ed25519 signs in one shot with no separate digest, hence the null digest type and a single
  // EVP_DigestSign instead of update and final calls.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1) {
    throw std::runtime_error("cannot sign");
  }
  // len comes back holding the signature's real length.
  sig.resize(len);
  return sig;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; mkdtemp replaces the XXXXXX in place inside tmpl's buffer.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/velmora-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// The result is dropped, since a destructor has no way to report it.
TempDir::~TempDir() { (void)removeAll(path_); }

void writeFile(const std::string& path, const std::string& content, unsigned mode) {
  // Created 0600 and then set with fchmod, because fchmod is not masked by the umask and it also
  // changes the mode of a file that already existed.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) throw std::runtime_error("cannot create " + path);
  // A single write call; a short write counts as a failure.
  if (::write(fd.get(), content.data(), content.size()) != ssize_t(content.size())) {
    throw std::runtime_error("cannot write " + path);
  }
  ::fchmod(fd.get(), mode);
}

void writeScript(const std::string& path, const std::string& body) {
  writeFile(path, "#!/bin/sh\n" + body, 0755);
}

ScopedPath::ScopedPath(const std::string& path) {
  const char* old = std::getenv("PATH");
  // An unset PATH is restored as an empty one.
  old_ = old ? old : "";
  ::setenv("PATH", path.c_str(), 1);
}

ScopedPath::~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

HeldDir holdDir(const std::string& path) {
  HeldDir d;
  d.path = path;
  // O_DIRECTORY makes the open fail on anything that is not a directory.
  d.fd.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d.fd.valid()) throw std::runtime_error("cannot open " + path);
  return d;
}

std::string readFileOrDie(const std::string& path) {
  Result<std::string> r = readFile(path);
  if (!r) throw std::runtime_error(r.message());
  return r.value();
}

StdoutCapture::StdoutCapture() {
  char tmpl[] = "/tmp/velmora-stdout-XXXXXX";
  // The file is unlinked at once, so it disappears when file_ is closed; saved_ keeps fd 1's
  // original target.
  file_ = ::mkstemp(tmpl);
  ::unlink(tmpl);
  saved_ = ::dup(STDOUT_FILENO);
  ::dup2(file_, STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture() { stop(); }

std::string StdoutCapture::stop() {
  // saved_ < 0 marks a capture that has already stopped, so the destructor does nothing after an
  // explicit stop().
  if (saved_ < 0) return {};
  ::dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
  saved_ = -1;
  // After fd 1 is restored, the file's offset still sits at the end of what was written, so it is
  // rewound and then read to EOF.
  std::string out;
  ::lseek(file_, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(file_, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  ::close(file_);
  file_ = -1;
  return out;
}

std::string gzipCompress(std::string_view data, int level, bool fullHeader) {
  z_stream zs{};
  // 16 + MAX_WBITS selects a gzip wrapper; level 0 gives stored blocks only.
  if (deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // These buffers must live until deflate has written the header, because deflateSetHeader keeps
  // pointers to them.
  char name[] = "payload.tar", comment[] = "made by the test";
  unsigned char extra[] = {'V', 'M', 2, 0, 1, 2};
  gz_header h{};
  if (fullHeader) {
    h.name = reinterpret_cast<Bytef*>(name);
    h.comment = reinterpret_cast<Bytef*>(comment);
    h.extra = extra;
    h.extra_len = sizeof extra;
    h.hcrc = 1;
    h.os = 3;
    deflateSetHeader(&zs, &h);
  }
  // Sized beyond deflateBound so that one Z_FINISH call ends the stream; if it did not, deflate
  // would not return Z_STREAM_END and this throws.
  std::string out(deflateBound(&zs, uLong(data.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = uInt(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  // total_out counts the bytes actually written, so the spare room is trimmed off.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string onSmallDisk(const std::string& mnt, const std::string& size,
                        const std::function<std::string()>& body) {
  ::mkdir(mnt.c_str(), 0755);
  int fds[2];
  if (::pipe(fds) != 0) return "SKIP pipe: " + errnoText(errno);
  const pid_t pid = ::fork();
  if (pid < 0) return "SKIP fork: " + errnoText(errno);
  if (pid == 0) {
    ::close(fds[0]);
    // The child reports only through the pipe and leaves with _exit, so no exit handlers or
    // test-framework teardown run in it.
    std::string result;
    const std::string options = "size=" + size;
    // Making / recursively private in the new namespace keeps the tmpfs mount from propagating
    // back to the parent's mounts; any failure here, e.g. lacking the privilege to unshare,
    // becomes a SKIP result.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      result = "SKIP mount namespace: " + errnoText(errno);
    } else {
      try {
        result = body();
      } catch (const std::exception& e) {
        result = std::string("exception: ") + e.what();  // the child never returns into gtest
      }
    }
    (void)!::write(fds[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent closed its write end first, so read returns 0 once the child exits and closes its
  // own copy.
  std::string result;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) result.append(buf, size_t(n));
  ::close(fds[0]);
  // The child is reaped; its status is not used.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return result;
}

}  // namespace velmora::testing
