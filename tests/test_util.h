// Test helpers shared by the unit tests: temporary directories, files, PATH and stdout capture.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "fs.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace velmora::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The directory `path` held open, as the installer holds its download cache.
HeldDir holdDir(const std::string& path);

// Writes `content` to `path` (parents must exist) and sets its mode.
void writeFile(const std::string& path, const std::string& content, unsigned mode = 0644);
// An executable shell script: "#!/bin/sh\n" followed by `body`.
void writeScript(const std::string& path, const std::string& body);
std::string readFileOrDie(const std::string& path);

// Sets PATH for the lifetime of the object.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& path);
  ~ScopedPath();
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  std::string old_;
};

// Redirects file descriptor 1 to a temporary file until stop(); what was written is returned.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  std::string stop();

 private:
  int saved_ = -1;
  int file_ = -1;
};

// The SHA-256 of `data` as 64 lower-case hex digits.
std::string sha256Hex(std::string_view data);

// An Ed25519 key pair made for one test, as a distributor's release key.
class TestReleaseKey {
 public:
  TestReleaseKey();
  ~TestReleaseKey();
  TestReleaseKey(const TestReleaseKey&) = delete;
  TestReleaseKey& operator=(const TestReleaseKey&) = delete;
  std::string publicPem() const;
  // What `openssl pkeyutl -sign -rawin` writes: the 64-byte signature of `msg`.
  std::string sign(std::string_view msg) const;

 private:
  EVP_PKEY* key_;
};

// One gzip member holding `data` at compression `level` (0: stored blocks only, -1: zlib's
// default); with `fullHeader` also a file name, a comment, an extra field and a header checksum,
// the optional parts a decoder must step over.
std::string gzipCompress(std::string_view data, int level = -1, bool fullHeader = false);

// Runs `body` in a child process with a tmpfs of `size` (tmpfs's size=, "6m") mounted at `mnt`
// (made if missing) in a mount namespace of its own, and returns what it returned ("SKIP …" when
// no such mount can be made, "exception: …" when it threw).
std::string onSmallDisk(const std::string& mnt, const std::string& size,
                        const std::function<std::string()>& body);

}  // namespace velmora::testing
