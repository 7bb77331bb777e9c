// Tar fixtures for the tests that unpack archives, written with libarchive's writer (a test
// that uses them links the shared libarchive, whose writers need all of its optional
// libraries).
#pragma once

#include <archive.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velmora::testing {

struct TarEntry {
  std::string name{};
  char type = '0';  // '0' file, '1' hard link, '2' symlink, '3'/'4' devices, '5' dir, '6' FIFO
  std::string data{};
  mode_t mode = 0644;
  std::string link{};  // symlink content or hard-link target
};

// A tar stream holding `entries`.
std::string makeTar(const std::vector<TarEntry>& entries,
                    int format = ARCHIVE_FORMAT_TAR_PAX_RESTRICTED);

// A gzip-compressed tar stream holding one file, docker/zeros, of `zeros` zero bytes: a small
// file that decodes to a great deal.
std::string gzipBomb(int64_t zeros);

// `n` bytes that do not compress.
std::string pseudoRandom(size_t n);

}  // namespace velmora::testing
