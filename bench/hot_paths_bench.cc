// The installer's in-process hot paths under Google Benchmark, so that a slower hash, inflate,
// download or relay shows as fewer bytes (or lines) per second:
//   BM_VerifySHA256       verifySHA256 of a 64 MiB file
//   BM_ExtractTarGz       extractTarGz of a tar.gz made by GNU tar and gzip (about 48 MiB unpacked,
//                         mixed: incompressible, text-like and zero-filled files)
//   BM_RoomByHeaders      the room check's pass over the same archive's headers, over the tree it
//                         unpacks to (what a reinstall pays when the trailer's bound does not fit)
//   BM_RoomBound          the room check's bound from the same archive's gzip trailer
//   BM_DownloadFromURL    downloadFromURL of a 32 MiB body over TLS on loopback
//   BM_ExecuteScript      executeScript relaying 100,000 lines of a real `sh`
// Inputs are generated deterministically at first use in a temporary directory. The console
// lines that the measured functions print go to the null device while they run.
//
// Run: build/bench/bench/hot_paths_bench [--benchmark_filter=REGEX]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

#include "cert.h"
#include "cmd.h"
#include "download.h"
#include "extract.h"
#include "fs.h"
#include "test_util.h"
#include "tls_test_server.h"
#include "transport.h"

namespace {

using velmora::testing::TempDir;

// splitmix64: the same bytes on every run and machine.
class Bytes {
 public:
  explicit Bytes(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  std::string random(size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; i += 8) {
      uint64_t v = next();
      for (size_t j = 0; j < 8 && i + j < n; ++j) out[i + j] = char(v >> (8 * j));
    }
    return out;
  }
  // Lines of words from a small vocabulary, roughly as compressible as logs or scripts.
  std::string text(size_t n) {
    static const char* const kWords[] = {"docker",  "container", "image",  "layer",  "mount",
                                         "overlay", "network",   "bridge", "volume", "cgroup",
                                         "runtime", "daemon",    "socket", "config", "storage"};
    std::string out;
    out.reserve(n + 64);
    while (out.size() < n) {
      uint64_t v = next();
      out += kWords[v % 15];
      out += (v >> 8) % 9 == 0 ? '\n' : ' ';
      if ((v >> 16) % 13 == 0) out += std::to_string((v >> 24) % 100000);
    }
    out.resize(n);
    return out;
  }

 private:
  uint64_t s_;
};

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// False (and the benchmark marked failed) when `st` is an error: the loop must stop then.
bool succeeded(const velmora::Status& st, benchmark::State& state) {
  if (!st) state.SkipWithError(st.message().c_str());
  return st.ok();
}

// Points file descriptor 1 at the null device for its lifetime.
class QuietStdout {
 public:
  QuietStdout() {
    std::cout.flush();
    std::fflush(stdout);
    saved_ = ::dup(1);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 1);
    ::close(null);
  }
  ~QuietStdout() {
    ::dup2(saved_, 1);
    ::close(saved_);
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_ = -1;
};

TempDir& scratch() {
  static TempDir dir;
  return dir;
}

// --- SHA-256 ---------------------------------------------------------------------------------

constexpr size_t kHashFileSize = 64 << 20;

struct HashInput {
  std::string path;
  std::string digest;
};

const HashInput& hashInput() {
  static const HashInput input = [] {
    HashInput in{scratch() / "hash-input", ""};
    velmora::testing::writeFile(in.path, Bytes(1).random(kHashFileSize));
    // The digest is taken by sha256sum, not by the code under measurement.
    std::string cmd = "sha256sum '" + in.path + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    check(p != nullptr, "popen sha256sum");
    char hex[65] = {};
    check(std::fread(hex, 1, 64, p) == 64, "sha256sum output");
    check(::pclose(p) == 0, "sha256sum failed");
    in.digest = hex;
    return in;
  }();
  return input;
}

void BM_VerifySHA256(benchmark::State& state) {
  const HashInput& in = hashInput();
  for (auto _ : state) {
    if (!succeeded(velmora::verifySHA256(in.path, in.digest), state)) break;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kHashFileSize));
}
BENCHMARK(BM_VerifySHA256)->Unit(benchmark::kMillisecond);

// --- Extraction ------------------------------------------------------------------------------

struct ArchiveInput {
  std::string path;
  int64_t unpackedBytes = 0;
};

// 240 files in 12 directories, 64 KiB to 400 KiB each: a third random, a third text, a third
// half text and half zeros (like binaries with padding).
const ArchiveInput& archiveInput() {
  static const ArchiveInput input = [] {
    ArchiveInput in{scratch() / "tree.tar.gz", 0};
    std::string tree = scratch() / "tree";
    check(::mkdir(tree.c_str(), 0755) == 0, "mkdir " + tree);
    Bytes gen(2);
    for (int d = 0; d < 12; ++d) {
      std::string dir = tree + "/dir" + std::to_string(d);
      check(::mkdir(dir.c_str(), 0755) == 0, "mkdir " + dir);
      for (int f = 0; f < 20; ++f) {
        size_t size = (64 << 10) + gen.next() % (336 << 10);
        std::string data;
        switch (f % 3) {
          case 0:
            data = gen.random(size);
            break;
          case 1:
            data = gen.text(size);
            break;
          default:
            data = gen.text(size / 2) + std::string(size - size / 2, '\0');
            break;
        }
        velmora::testing::writeFile(dir + "/file" + std::to_string(f), data);
        in.unpackedBytes += int64_t(size);
      }
    }
    std::string cmd = "tar --sort=name -C '" + tree + "' -cf - . | gzip -6 -n > '" + in.path + "'";
    check(std::system(cmd.c_str()) == 0, "tar | gzip failed");
    return in;
  }();
  return input;
}

void BM_ExtractTarGz(benchmark::State& state) {
  const ArchiveInput& in = archiveInput();
  std::string dest = scratch() / "extracted";
  for (auto _ : state) {
    state.PauseTiming();
    (void)velmora::removeAll(dest);
    check(::mkdir(dest.c_str(), 0755) == 0, "mkdir " + dest);
    state.ResumeTiming();
    if (!succeeded(velmora::extractTarGz(in.path, dest), state)) break;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * in.unpackedBytes);
}
BENCHMARK(BM_ExtractTarGz)->Unit(benchmark::kMillisecond);

void BM_RoomByHeaders(benchmark::State& state) {
  const ArchiveInput& in = archiveInput();
  std::string dest = scratch() / "room";
  (void)velmora::removeAll(dest);
  check(::mkdir(dest.c_str(), 0755) == 0, "mkdir " + dest);
  if (!succeeded(velmora::extractTarGz(in.path, dest), state)) return;
  velmora::Result<velmora::UniqueFd> fd = velmora::openRegularFile(in.path);
  check(fd.ok(), "open " + in.path);
  for (auto _ : state) {
    velmora::Result<velmora::RoomNeed> need =
        velmora::roomByHeaders(fd.value().get(), in.path, dest, 4096);
    if (!succeeded(need.status(), state)) break;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * in.unpackedBytes);
}
BENCHMARK(BM_RoomByHeaders)->Unit(benchmark::kMillisecond);

void BM_RoomBound(benchmark::State& state) {
  const ArchiveInput& in = archiveInput();
  velmora::Result<velmora::UniqueFd> fd = velmora::openRegularFile(in.path);
  check(fd.ok(), "open " + in.path);
  for (auto _ : state) {
    benchmark::DoNotOptimize(velmora::roomBoundFromTrailer(fd.value().get(), 4096));
  }
}
BENCHMARK(BM_RoomBound)->Unit(benchmark::kMicrosecond);

// --- Download over loopback TLS ----------------------------------------------------------------

constexpr size_t kDownloadSize = 32 << 20;

void BM_DownloadFromURL(benchmark::State& state) {
  using velmora::testing::TestCert;
  TestCert ca = TestCert::ca("Velmora Bench CA");
  TestCert leaf = TestCert::issue(ca, "localhost", false, {"DNS:localhost"});
  // Built once: the server thread only writes it, so the client's work dominates.
  const std::string response = velmora::testing::httpResponse(
      200, Bytes(3).random(kDownloadSize), "Content-Type: application/octet-stream\r\n");
  velmora::testing::TlsTestServer server(
      leaf, [&](const velmora::testing::ServedRequest&, velmora::testing::Exchange& ex) {
        ex.write(response);
      });
  velmora::HttpClient client(
      velmora::CreateTimeoutTransport(std::chrono::seconds(30), velmora::certPoolFromPEM(ca.pem())),
      std::chrono::seconds(120));
  std::string url = server.origin() + "/binary/velmora/payload.tar.gz";
  std::string dest = scratch() / "downloaded";
  {
    QuietStdout quiet;
    for (auto _ : state) {
      if (!succeeded(velmora::downloadFromURL(client, url, dest), state)) break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kDownloadSize));
}
BENCHMARK(BM_DownloadFromURL)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- Relay of the deployment script's output -----------------------------------------------------

constexpr int kScriptLines = 100000;

void BM_ExecuteScript(benchmark::State& state) {
  static const std::string script = [] {
    std::string lines = scratch() / "lines.txt";
    Bytes gen(4);
    std::string text;
    for (int i = 0; i < kScriptLines / 2; ++i) {
      std::string words = gen.text(40 + gen.next() % 40);
      std::replace(words.begin(), words.end(), '\n', ' ');
      text += "step " + std::to_string(i) + ": " + words + "\n";
    }
    velmora::testing::writeFile(lines, text);
    std::string path = scratch() / "deploy.sh";
    // Output and error lines, as a deployment script writes both.
    velmora::testing::writeFile(path, "cat '" + lines + "'\ncat '" + lines + "' >&2\n");
    return path;
  }();
  {
    QuietStdout quiet;
    for (auto _ : state) {
      if (!succeeded(velmora::executeScript(script, "/tmp"), state)) break;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kScriptLines);
}
BENCHMARK(BM_ExecuteScript)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
