// Benchmark driver: unpacks one tar.gz archive with extractTarGz, as stage [4/5] does. A failure
// is one line on standard error and exit status 1.
//
// Usage: extract_only ARCHIVE DEST_DIR
#include <cstdio>

#include "extract.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: extract_only ARCHIVE DEST_DIR\n");
    return 2;
  }
  velmora::Status st = velmora::extractTarGz(argv[1], argv[2]);
  if (!st) {
    std::fprintf(stderr, "extract_only: %s\n", st.message().c_str());
    return 1;
  }
  return 0;
}
