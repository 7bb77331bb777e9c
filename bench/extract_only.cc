// Benchmark driver: unpacks one tar.gz archive with extractTarGz, as an installation in place
// does, or with --pass through the one pass that hashes and unpacks an archive as it arrives
// (here a complete file, as one from the download cache), judged against SHA256. A failure is
// one line on standard error and exit status 1.
//
// Usage: extract_only ARCHIVE DEST_DIR
//        extract_only --pass ARCHIVE DEST_DIR SHA256
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "archive_pass.h"
#include "extract.h"
#include "fs.h"

namespace {

int failed(const velmora::Status& st) {
  std::fprintf(stderr, "extract_only: %s\n", st.message().c_str());
  return 1;
}

int runPass(const char* archive, const char* dest, const char* sha256) {
  velmora::Result<velmora::UniqueFd> fd = velmora::openRegularFile(archive);
  if (!fd) return failed(fd.error());
  struct stat st;
  if (::fstat(fd.value().get(), &st) != 0) return failed(velmora::sysError("stat", archive));
  if (velmora::Status s = velmora::mkdirAll(dest); !s) return failed(s);
  velmora::GrowingFile file;
  velmora::ArchivePass pass(file, archive, sha256, dest, {});
  if (velmora::Status s = pass.start(); !s) return failed(s);
  file.begin(fd.value().get(), st.st_size);
  file.complete(st.st_size);
  if (velmora::Status v = pass.verdict(); !v) return failed(v);
  const velmora::PassResult r = pass.finish();
  return r.unpacked ? 0 : failed(r.unpacked);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--pass") == 0) return runPass(argv[2], argv[3], argv[4]);
  if (argc != 3) {
    std::fprintf(stderr,
                 "usage: extract_only ARCHIVE DEST_DIR\n"
                 "       extract_only --pass ARCHIVE DEST_DIR SHA256\n");
    return 2;
  }
  velmora::Status st = velmora::extractTarGz(argv[1], argv[2]);
  if (!st) return failed(st);
  return 0;
}
