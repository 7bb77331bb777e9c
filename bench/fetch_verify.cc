// Benchmark driver: one download of FILE_NAME from the installer's built-in mirrors (or from the
// one mirror BASE_URL alone) into DEST_DIR/FILE_NAME, kept only if its SHA-256 matches, exactly as
// stage [3/5] fetches an archive (downloadFile, which hashes the bytes as it writes them). The
// console lines go to standard output as usual; a failure is one line on standard error and exit
// status 1.
//
// Usage: fetch_verify FILE_NAME DEST_DIR SHA256 [BASE_URL]
#include <fcntl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "download.h"
#include "download_lines.h"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: fetch_verify FILE_NAME DEST_DIR SHA256 [BASE_URL]\n");
    return 2;
  }
  velmora::HeldDir dir;
  dir.path = argv[2];
  dir.fd.reset(::open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.fd.valid()) {
    std::fprintf(stderr, "fetch_verify: cannot open %s\n", argv[2]);
    return 1;
  }
  std::vector<velmora::Mirror> mirrors = velmora::defaultMirrors();
  if (argc == 5) mirrors = {{"CDN", argv[4]}};
  velmora::HttpClient client = velmora::CreateHTTPClient();
  velmora::Result<velmora::UniqueFd> file = velmora::downloadFile(
      client, mirrors, dir, argv[1], argv[3], -1, {}, velmora::downloadLines());
  if (!file) {
    std::fprintf(stderr, "fetch_verify: %s\n", file.message().c_str());
    return 1;
  }
  return 0;
}
