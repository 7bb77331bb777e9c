// Fuzzes extraction and binary placement as the installer runs them: each input is extracted into
// a fresh tree, the files of its arm64_bin are moved into a bin directory of the same tree and
// made executable. After every input nothing outside the tree may have changed: no file, mode or
// link of the sentinel tree beside it, which the input can reach with relative names and links
// such as "../../outside/secret".
//
// An input that starts with the gzip magic is taken as a tar.gz file; any other input is taken
// as a bare tar stream and gzipped first, so that mutations reach the tar headers directly.
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "extract.h"
#include "fs.h"

namespace {

using velmora::joinPath;

std::string base;  // made once: base/outside is the sentinel tree, base/run the tree per input

void die(const std::string& what) {
  std::fprintf(stderr, "extract_fuzzer: %s\n", what.c_str());
  std::abort();
}

void put(const std::string& path, const std::string& data, mode_t mode) {
  velmora::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid() || ::write(fd.get(), data.data(), data.size()) != ssize_t(data.size())) {
    die("cannot write " + path);
  }
  ::fchmod(fd.get(), mode);
}

// Every name below `dir` with its type, mode, size and content (link target or file data).
void describe(const std::string& dir, std::string& out) {
  velmora::Result<std::vector<velmora::DirEntry>> list = velmora::readDirSorted(dir);
  if (!list) {
    out += "unreadable " + dir + "\n";
    return;
  }
  for (const velmora::DirEntry& e : list.value()) {
    std::string path = joinPath(dir, e.name);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    char head[128];
    std::snprintf(head, sizeof head, " %o %lld ", unsigned(st.st_mode), (long long)st.st_size);
    out += path + head;
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = ::readlink(path.c_str(), target, sizeof target);
      out.append(target, n > 0 ? size_t(n) : 0);
    } else if (S_ISREG(st.st_mode)) {
      velmora::Result<std::string> data = velmora::readFile(path);
      out += data ? data.value() : "?";
    }
    out += "\n";
    if (S_ISDIR(st.st_mode)) describe(path, out);
  }
}

std::string outsideState() {
  std::string s;
  struct stat st;
  if (::lstat(base.c_str(), &st) == 0) s += "base " + std::to_string(st.st_mode) + "\n";
  describe(base, s);  // the run tree is gone when this is called
  return s;
}

std::string initialState;

std::string gzip(const uint8_t* data, size_t size) {
  z_stream zs{};
  if (deflateInit2(&zs, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) die("zlib");
  std::string out(deflateBound(&zs, uLong(size)), '\0');
  zs.next_in = const_cast<Bytef*>(data);
  zs.avail_in = uInt(size);
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) die("deflate");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

int makeWritable(const char* path, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_D || type == FTW_DNR) ::chmod(path, (st->st_mode & 07777) | 0700);
  return 0;
}

void removeRun(const std::string& run) {
  ::nftw(run.c_str(), makeWritable, 16, FTW_PHYS);  // a directory of mode 0 stays removable
  if (velmora::Status s = velmora::removeAll(run); !s) die("cannot clean up: " + s.message());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::umask(022);
  std::string tmpl = "/tmp/velmora-extract-fuzz-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp");
  base = tmpl;
  const std::string outside = base + "/outside";
  if (!velmora::mkdirAll(outside + "/dir", 0700).ok()) die("mkdir outside");
  if (!velmora::mkdirAll(outside + "/bin", 0755).ok()) die("mkdir outside/bin");
  put(outside + "/secret", "secret", 0600);
  put(outside + "/dir/inner", "inner", 0644);
  put(outside + "/bin/tool", "tool", 0644);
  if (::symlink("secret", (outside + "/link").c_str()) != 0) die("symlink");
  ::chmod((outside + "/dir").c_str(), 0700);
  initialState = outsideState();
  std::atexit([] { removeRun(base); });  // kept when a finding aborts the run
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string run = base + "/run", dest = run + "/dest", bin = run + "/bin";
  if (!velmora::mkdirAll(dest).ok() || !velmora::mkdirAll(bin).ok()) die("mkdir run");
  const std::string archive = run + "/input.tar.gz";
  if (size >= 2 && data[0] == 0x1f && data[1] == 0x8b) {
    put(archive, std::string(reinterpret_cast<const char*>(data), size), 0600);
  } else {
    put(archive, gzip(data, size), 0600);
  }

  // Placement runs after a failed extraction too: the partial tree is a state worth trying.
  (void)velmora::extractTarGz(archive, dest);
  (void)velmora::moveBinFiles(dest + "/arm64_bin", bin);
  (void)velmora::setBinPermissions(bin);

  removeRun(run);
  std::string now = outsideState();
  if (now != initialState)
    die("changed outside the tree:\n--- before\n" + initialState + "--- after\n" + now);
  return 0;
}
