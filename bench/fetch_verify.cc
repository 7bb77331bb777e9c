// Benchmark driver: one download of FILE_NAME from the installer's built-in mirrors into DEST,
// kept only if its SHA-256 matches, exactly as stage [3/5] fetches an archive (downloadFile,
// which checks the file with verifySHA256). The console lines go to standard output as usual;
// a failure is one line on standard error and exit status 1.
//
// Usage: fetch_verify FILE_NAME DEST SHA256
#include <cstdio>
#include <string>

#include "download.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: fetch_verify FILE_NAME DEST SHA256\n");
    return 2;
  }
  velmora::HttpClient client = velmora::CreateHTTPClient();
  velmora::Status st = velmora::downloadFile(client, argv[2], argv[1], argv[3]);
  if (!st) {
    std::fprintf(stderr, "fetch_verify: %s\n", st.message().c_str());
    return 1;
  }
  return 0;
}
