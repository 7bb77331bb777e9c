// One pass over an archive while it arrives: the growing file's prefix, the pass that hashes and
// unpacks it, its verdict, the room a stage may take, and the stage's verification mark. The
// download's writes are played by a writer here (ranges in any order, several fills of one file
// as several mirrors would make them); the pass reads a real file through its own descriptor and
// unpacks into a real directory.
#include "archive_pass.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fs.h"
#include "stage_build.h"
#include "stage_mark.h"
#include "tar_fixture.h"
#include "test_util.h"
#include "text.h"
#include "unpack_room.h"

namespace velmora {
namespace {

using testing::gzipBomb;
using testing::gzipCompress;
using testing::makeTar;
using testing::pseudoRandom;
using testing::readFileOrDie;
using testing::sha256Hex;
using testing::TarEntry;
using testing::TempDir;

constexpr int64_t kMiB = int64_t(1) << 20;

// A release's engine archive: a directory, files with data that does not compress, a link.
std::string engineArchive(const std::string& tag = "good") {
  return gzipCompress(
      makeTar({
          {.name = "docker/", .type = '5', .mode = 0755},
          {.name = "docker/first", .data = tag + pseudoRandom(kMiB)},
          {.name = "docker/bin/dockerd", .data = pseudoRandom(3 * kMiB) + tag, .mode = 0755},
          {.name = "docker/deploy-in-android.sh", .data = "echo " + tag + "\n"},
          {.name = "docker/current", .type = '2', .link = "first"},
      }),
      1);
}

// What a download does to the file: writes ranges in place, in any order, and reports the
// contiguous prefix after each write.
class Writer {
 public:
  // A fresh file at `path` (whatever was there is gone), or with `kept` the file as it is, whose
  // first `kept` bytes are complete.
  Writer(GrowingFile& file, const std::string& path, int64_t kept = -1) : file_(file) {
    if (kept < 0) (void)::unlink(path.c_str());
    fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd_.valid()) throw std::runtime_error("open " + path);
    if (kept > 0) done_[0] = kept;
    file_.begin(fd_.get(), std::max<int64_t>(kept, 0));
  }

  // Writes `data`'s bytes [from, to) in slices of 64 KiB.
  void write(std::string_view data, int64_t from, int64_t to) {
    for (int64_t at = from; at < to; at += 65536) {
      const int64_t end = std::min(to, at + 65536);
      if (::pwrite(fd_.get(), data.data() + at, size_t(end - at), at) != end - at) {
        throw std::runtime_error("pwrite");
      }
      add(at, end);
      file_.grew(prefix());
    }
  }
  void complete(int64_t total) { file_.complete(total); }

 private:
  void add(int64_t from, int64_t to) {
    auto it = done_.upper_bound(from);
    if (it != done_.begin() && std::prev(it)->second >= from) {
      --it;
      from = it->first;
      to = std::max(to, it->second);
      it = done_.erase(it);
    }
    while (it != done_.end() && it->first <= to) {
      to = std::max(to, it->second);
      it = done_.erase(it);
    }
    done_[from] = to;
  }
  int64_t prefix() const {
    auto it = done_.find(0);
    return it == done_.end() ? 0 : it->second;
  }

  GrowingFile& file_;
  UniqueFd fd_;
  std::map<int64_t, int64_t> done_;
};

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Waits for `path` to appear: what the pass unpacks before the archive is whole.
bool appears(const std::string& path) {
  for (int i = 0; i < 6000; ++i) {
    if (exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  if (Result<std::vector<DirEntry>> list = readDirSorted(dir)) {
    for (const DirEntry& e : list.value()) out.push_back(e.name);
  }
  return out;
}

ino_t inodeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class ArchivePassTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::mkdir(stage().c_str(), 0700), 0); }

  std::string part() const { return tmp_ / "docker-1.tar.gz.part"; }
  std::string stage() const { return tmp_ / "next"; }
  std::string tree() const { return stage() + "/docker"; }

  UnpackOptions engineOptions() const {
    UnpackOptions o;
    o.tree = "docker";
    o.shownDest = "/data/local";
    o.maxRatio = 32;
    return o;
  }

  // The tree as the good engine archive makes it.
  void expectGoodTree() {
    EXPECT_EQ(readFileOrDie(tree() + "/first"), "good" + pseudoRandom(kMiB));
    EXPECT_EQ(readFileOrDie(tree() + "/bin/dockerd"), pseudoRandom(3 * kMiB) + "good");
    EXPECT_EQ(readFileOrDie(tree() + "/deploy-in-android.sh"), "echo good\n");
    char link[16] = {};
    EXPECT_EQ(::readlink((tree() + "/current").c_str(), link, sizeof link - 1), 5);
    EXPECT_STREQ(link, "first");
    EXPECT_FALSE(exists(tree() + "/evil"));
    EXPECT_FALSE(exists(tree() + "/zeros"));
  }

  TempDir tmp_;
  GrowingFile file_;
};

// Four ranges arrive in the order 3, 1, 0, 2, as parallel connections deliver them: the pass
// follows the contiguous prefix, unpacks the first file before the last range is there, and
// judges the whole file at the end.
TEST_F(ArchivePassTest, ParallelRangesOutOfOrderAreUnpackedWhileTheyArrive) {
  const std::string good = engineArchive();
  ArchivePass pass(file_, part(), sha256Hex(good), stage(), engineOptions());
  ASSERT_TRUE(pass.start().ok());

  Writer w(file_, part());
  const int64_t size = int64_t(good.size()), quarter = size / 4;
  const int64_t cut[] = {0, quarter, 2 * quarter, 3 * quarter, size};
  for (int range : {3, 1, 0}) w.write(good, cut[range], cut[range + 1]);
  // Half the file is contiguous: its first entries are unpacked already.
  EXPECT_TRUE(appears(tree() + "/first"));
  EXPECT_FALSE(exists(tree() + "/deploy-in-android.sh"));
  w.write(good, cut[2], cut[3]);
  w.complete(size);

  EXPECT_TRUE(pass.verdict().ok());
  const PassResult r = pass.finish();
  EXPECT_TRUE(r.verified);
  EXPECT_TRUE(r.unpacked.ok()) << r.unpacked.message();
  expectGoodTree();
}

// Other threads hash the pieces while the pass inflates them (two downloads between their writes
// here, spinning): the verdict is that of exactly the bytes read, whoever hashed which piece,
// for a good copy and for one whose last piece differs.
TEST_F(ArchivePassTest, PiecesHashedByOtherThreadsGiveTheSameVerdict) {
  const std::string good = engineArchive();
  // The gzip trailer's last byte differs: the tar is whole, the digest is not.
  const std::string late = [&] {
    std::string c = good;
    c.back() ^= 1;
    return c;
  }();
  for (const std::string* copy : {&good, &late}) {
    SCOPED_TRACE(copy == &good ? "good" : "late fault");
    ASSERT_TRUE(removeAll(tree()).ok());
    GrowingFile file;
    ArchivePass pass(file, part(), sha256Hex(good), stage(), engineOptions());
    ASSERT_TRUE(pass.start().ok());
    std::atomic<bool> done{false};
    std::vector<std::thread> helpers;
    for (int i = 0; i < 2; ++i) {
      helpers.emplace_back([&] {
        while (!done) pass.help();
      });
    }
    Writer w(file, part());
    w.write(*copy, 0, int64_t(copy->size()));
    w.complete(int64_t(copy->size()));
    const Status verdict = pass.verdict();
    done = true;
    for (std::thread& t : helpers) t.join();
    if (copy == &good) {
      EXPECT_TRUE(verdict.ok()) << verdict.message();
      const PassResult r = pass.finish();
      EXPECT_TRUE(r.verified && r.unpacked.ok());
      expectGoodTree();
    } else {
      EXPECT_EQ(verdict.code(), Errc::kDigestMismatch) << verdict.message();
      file.abandon();
      EXPECT_FALSE(pass.finish().verified);
      EXPECT_FALSE(exists(tree()));
    }
  }
}

// The CDN's copy fails its digest after part of it was unpacked: what it made is gone once the
// verdict is said, and the file server's copy (a new file) is unpacked afresh.
TEST_F(ArchivePassTest, AFillThatFailsItsDigestLeavesNothingAndTheNextOneIsUnpacked) {
  const std::string good = engineArchive();
  const std::string bad = gzipCompress(makeTar({
                                           {.name = "docker/evil", .data = pseudoRandom(kMiB)},
                                           {.name = "docker/first", .data = "bad"},
                                           {.name = "docker/later", .data = pseudoRandom(kMiB)},
                                       }),
                                       1);
  ArchivePass pass(file_, part(), sha256Hex(good), stage(), engineOptions());
  ASSERT_TRUE(pass.start().ok());
  {
    Writer cdn(file_, part());
    cdn.write(bad, 0, int64_t(bad.size()) - 1000);
    EXPECT_TRUE(appears(tree() + "/evil"));
    cdn.write(bad, int64_t(bad.size()) - 1000, int64_t(bad.size()));
    cdn.complete(int64_t(bad.size()));
    const Status v = pass.verdict();
    EXPECT_EQ(v.code(), Errc::kDigestMismatch);
    EXPECT_EQ(v.message(),
              "SHA256 不匹配 (期望: " + sha256Hex(good) + ", 实际: " + sha256Hex(bad) + ")");
    EXPECT_FALSE(exists(tree()));
  }
  Writer server(file_, part());
  server.write(good, 0, int64_t(good.size()));
  server.complete(int64_t(good.size()));
  EXPECT_TRUE(pass.verdict().ok());
  const PassResult r = pass.finish();
  EXPECT_TRUE(r.verified);
  EXPECT_TRUE(r.unpacked.ok()) << r.unpacked.message();
  expectGoodTree();
}

// What a bad mirror sends that cannot be unpacked is judged by its digest alone: the attempt
// fails, nothing of it stays, and the next mirror's copy is unpacked. The same archive named by
// the manifest is verified, and its unpacking's failure is then the archive's.
TEST_F(ArchivePassTest, ArchivesThatCannotBeUnpackedAreJudgedByTheirDigestFirst) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string unpackError;  // the start of the failure once the manifest names the bytes
    bool overBound = false;
  };
  const std::string good = engineArchive();
  std::string cutGzip = engineArchive("cut");
  cutGzip.resize(cutGzip.size() / 2);
  const std::vector<Case> cases = {
      {"gzip bomb", gzipBomb(256 * kMiB), "写入文件失败: gzip: ", true},
      {"not a tar archive", gzipCompress(pseudoRandom(100000)), "读取 tar 头失败: "},
      {"not gzip", pseudoRandom(100000), "创建 gzip 读取器失败: "},
      {"gzip cut short", cutGzip, "写入文件失败: "},
      {"entry outside the tree",
       gzipCompress(makeTar({{.name = "docker/a", .data = "a"}, {.name = "switch", .data = "x"}})),
       "/data/local/switch lies outside /data/local/docker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // From a bad mirror, then the good copy from the next.
      GrowingFile file;
      ArchivePass pass(file, part(), sha256Hex(good), stage(), engineOptions());
      ASSERT_TRUE(pass.start().ok());
      {
        Writer bad(file, part());
        bad.write(c.bytes, 0, int64_t(c.bytes.size()));
        bad.complete(int64_t(c.bytes.size()));
        EXPECT_EQ(pass.verdict().code(), Errc::kDigestMismatch);
        EXPECT_FALSE(exists(tree()));
      }
      Writer next(file, part());
      next.write(good, 0, int64_t(good.size()));
      next.complete(int64_t(good.size()));
      EXPECT_TRUE(pass.verdict().ok());
      const PassResult r = pass.finish();
      EXPECT_TRUE(r.verified && r.unpacked.ok()) << r.unpacked.message();
      expectGoodTree();
    }
    {
      // Named by the manifest: verified, and not unpacked.
      GrowingFile file;
      ArchivePass pass(file, part(), sha256Hex(c.bytes), stage(), engineOptions());
      ASSERT_TRUE(pass.start().ok());
      Writer w(file, part());
      w.write(c.bytes, 0, int64_t(c.bytes.size()));
      w.complete(int64_t(c.bytes.size()));
      EXPECT_TRUE(pass.verdict().ok());
      const PassResult r = pass.finish();
      EXPECT_TRUE(r.verified);
      EXPECT_FALSE(r.unpacked.ok());
      EXPECT_NE(r.unpacked.message().find(c.unpackError), std::string::npos)
          << r.unpacked.message();
      EXPECT_EQ(r.overBound, c.overBound);
      EXPECT_FALSE(r.noRoom);
      EXPECT_FALSE(exists(stage() + "/switch"));
    }
    ASSERT_TRUE(removeAll(tree()).ok());
  }
}

// A mirror that continues the bytes another left goes on where the pass was: nothing is unpacked
// twice. A fill that keeps fewer bytes than were reported starts the pass over.
TEST_F(ArchivePassTest, AContinuedFillGoesOnAndAShorterOneStartsOver) {
  const std::string good = engineArchive();
  const int64_t size = int64_t(good.size()), half = size / 2;
  ArchivePass pass(file_, part(), sha256Hex(good), stage(), engineOptions());
  ASSERT_TRUE(pass.start().ok());
  {
    Writer cdn(file_, part());
    cdn.write(good, 0, half);
    ASSERT_TRUE(appears(tree() + "/first"));
  }
  // A probe of what the pass removes when it starts over.
  testing::writeFile(tree() + "/probe", "");
  const ino_t first = inodeOf(tree() + "/first");
  {
    Writer server(file_, part(), half);  // the file server continues the kept half
    server.write(good, half, size - 1000);
  }
  EXPECT_EQ(inodeOf(tree() + "/first"), first);
  EXPECT_TRUE(exists(tree() + "/probe"));
  {
    // Kept only 1000 bytes of what was reported: the pass starts again from the file's start.
    Writer again(file_, part(), 1000);
    again.write(good, 1000, size);
    again.complete(size);
  }
  EXPECT_TRUE(pass.verdict().ok());
  const PassResult r = pass.finish();
  EXPECT_TRUE(r.verified && r.unpacked.ok()) << r.unpacked.message();
  EXPECT_FALSE(exists(tree() + "/probe"));
  expectGoodTree();
}

// Every mirror failed, or the run stops: the pass ends unverified and leaves nothing.
TEST_F(ArchivePassTest, AnAbandonedFileLeavesNothing) {
  const std::string good = engineArchive();
  ArchivePass pass(file_, part(), sha256Hex(good), stage(), engineOptions());
  ASSERT_TRUE(pass.start().ok());
  Writer w(file_, part());
  w.write(good, 0, int64_t(good.size()) / 2);
  ASSERT_TRUE(appears(tree() + "/first"));
  file_.abandon();
  const PassResult r = pass.finish();
  EXPECT_FALSE(r.verified);
  EXPECT_FALSE(exists(tree()));
  // So does a pass that is destroyed before the download ends.
  GrowingFile other;
  auto early =
      std::make_unique<ArchivePass>(other, part(), sha256Hex(good), stage(), engineOptions());
  ASSERT_TRUE(early->start().ok());
  Writer w2(other, part());
  w2.write(good, 0, int64_t(good.size()) / 2);
  ASSERT_TRUE(appears(tree() + "/first"));
  early.reset();
  EXPECT_FALSE(exists(tree()));
}

// --- Room ------------------------------------------------------------------------------------

TEST(UnpackRoomTest, TheRuleKeepsBytesAndInodesFree) {
  const FreeRoom room{100 * kMiB, 1000, true, 4096};
  const RoomRule rule{40 * kMiB, 10};
  EXPECT_TRUE(keepsRule(room, rule, 60 * kMiB, 990));
  EXPECT_FALSE(keepsRule(room, rule, 60 * kMiB + 1, 0));
  EXPECT_FALSE(keepsRule(room, rule, 0, 991));
  EXPECT_TRUE(keepsRule({100 * kMiB, 0, false, 4096}, rule, 0, 5000));  // no fixed inode count
}

// A stage that does not fit, with verified archives: both passes (the engine's and the tools')
// stop unpacking once the rule would be broken, by their writes together, and say so; the
// archives are still judged whole. A disk that is simply full says the same.
TEST_F(ArchivePassTest, AStageThatDoesNotFitIsToldApartFromAFaultyArchive) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  const std::string disk = tmp_ / "disk";
  ASSERT_EQ(::mkdir(disk.c_str(), 0755), 0);
  const std::string engine = engineArchive();
  const std::string tools =
      gzipCompress(makeTar({{.name = "arm64_bin/containerd", .data = pseudoRandom(3 * kMiB)}}), 1);
  testing::writeFile(tmp_ / "engine", engine);
  testing::writeFile(tmp_ / "tools", tools);
  for (const bool byRule : {true, false}) {
    SCOPED_TRACE(byRule ? "by the rule" : "a full disk");
    const std::string result = testing::onSmallDisk(disk, "6m", [&]() -> std::string {
      const std::string next = disk + "/next", scratch = disk + "/next/bin-extract";
      if (::mkdir(next.c_str(), 0700) != 0 || ::mkdir(scratch.c_str(), 0700) != 0) return "mkdir";
      UniqueFd dir(::open(next.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      // Keeps 3 MiB free: the 7 MiB of the two archives cannot fit in 6, nor in 3.
      UnpackRoom room(dir.get(), next, RoomRule{byRule ? 3 * kMiB : 0, 0});
      GrowingFile engineFile, toolsFile;
      UnpackOptions eo = engineOptions(), to;
      if (byRule) eo.room = to.room = [&](int64_t b, int64_t i) { return room.take(b, i); };
      ArchivePass enginePass(engineFile, tmp_ / "engine", sha256Hex(engine), next, eo);
      ArchivePass toolsPass(toolsFile, tmp_ / "tools", sha256Hex(tools), scratch, to);
      if (!enginePass.start() || !toolsPass.start()) return "start";
      UniqueFd e(::open((tmp_ / "engine").c_str(), O_RDONLY | O_CLOEXEC));
      UniqueFd t(::open((tmp_ / "tools").c_str(), O_RDONLY | O_CLOEXEC));
      engineFile.begin(e.get(), int64_t(engine.size()));
      toolsFile.begin(t.get(), int64_t(tools.size()));
      engineFile.complete(int64_t(engine.size()));
      toolsFile.complete(int64_t(tools.size()));
      std::string out;
      for (ArchivePass* p : {&enginePass, &toolsPass}) {
        const Status v = p->verdict();
        const PassResult r = p->finish();
        out += format("verdict=%s verified=%s noRoom=%s %s\n", v.ok() ? "ok" : v.message(),
                      r.verified ? "yes" : "no", r.noRoom ? "yes" : "no", r.unpacked.message());
      }
      return out;
    });
    if (result.starts_with("SKIP ")) GTEST_SKIP() << result;
    // With the rule both passes stop; on a disk without one, whichever fills it fails, and the
    // other may fit in what the failed file gave back. Either way no pass fails for another
    // reason, and both archives are verified.
    // (The failure may come at a file's data, a directory or a temporary name.)
    EXPECT_NE(result.find("verdict=ok verified=yes noRoom=yes "), std::string::npos) << result;
    for (std::string_view line : split(result, '\n')) {
      if (line.empty()) continue;
      EXPECT_TRUE(line == "verdict=ok verified=yes noRoom=no " ||
                  (line.starts_with("verdict=ok verified=yes noRoom=yes ") &&
                   (byRule ? line.find("空间不足: " + disk + "/next 需保留 3 MB，可用 ")
                           : line.find(": no space left on device")) != std::string::npos))
          << line;
      if (byRule) {
        EXPECT_NE(line.find("noRoom=yes"), std::string_view::npos) << line;
      }
    }
  }
}

// --- The stage built while both archives arrive ---------------------------------------------

class StageBuildTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::mkdir(next().c_str(), 0700), 0); }
  std::string next() const { return tmp_ / ".velmora-next"; }
  std::string stage() const { return next() + "/docker"; }

  // Both archives as complete files in the cache, fed to their passes.
  StageOutcome build(const std::string& engine, const std::string& tools, const RoomRule& rule = {},
                     bool checkShape = false) {
    testing::writeFile(tmp_ / "engine", engine);
    testing::writeFile(tmp_ / "tools", tools);
    StageBuild b({next(), stage(), "/data/local"}, {tmp_ / "engine", sha256Hex(engine)},
                 {tmp_ / "tools", sha256Hex(tools)}, rule);
    EXPECT_TRUE(b.start().ok());
    UniqueFd e(::open((tmp_ / "engine").c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd t(::open((tmp_ / "tools").c_str(), O_RDONLY | O_CLOEXEC));
    b.engineFile().begin(e.get(), int64_t(engine.size()));
    b.toolsFile().begin(t.get(), int64_t(tools.size()));
    b.engineFile().complete(int64_t(engine.size()));
    b.toolsFile().complete(int64_t(tools.size()));
    EXPECT_TRUE(b.enginePass().verdict().ok());
    EXPECT_TRUE(b.toolsPass().verdict().ok());
    StageOutcome out = b.finish();
    if (out.kind == StageOutcome::kBuilt && checkShape) {
      // What the engine archive made, for the room of what the live tree carries over.
      EXPECT_TRUE(b.shape().has("first"));
      EXPECT_TRUE(b.shape().has("bin/dockerd"));
    }
    return out;
  }

  TempDir tmp_;
};

const std::string kTools = gzipCompress(makeTar({
    {.name = "arm64_bin/", .type = '5', .mode = 0755},
    {.name = "arm64_bin/containerd", .data = "c", .mode = 0755},
    {.name = "README", .data = "r"},
}));

// The tools archive's files take the stage's scratch directory once both are verified, whatever
// the engine archive put under that name; through a link of the engine archive nothing moves.
TEST_F(StageBuildTest, TheToolsTakeTheScratchDirectoryOnceBothAreVerified) {
  const std::string engine = gzipCompress(makeTar({
      {.name = "docker/first", .data = "1"},
      {.name = "docker/bin/dockerd", .data = "d", .mode = 0755},
      {.name = "docker/tmp_bin_extract/stale", .data = "s"},
  }));
  StageOutcome out = build(engine, kTools, {}, true);
  ASSERT_EQ(out.kind, StageOutcome::kBuilt) << (out.error ? out.error->message : "");
  EXPECT_EQ(readFileOrDie(stage() + "/tmp_bin_extract/arm64_bin/containerd"), "c");
  EXPECT_EQ(readFileOrDie(stage() + "/tmp_bin_extract/README"), "r");
  EXPECT_FALSE(exists(stage() + "/tmp_bin_extract/stale"));
  EXPECT_FALSE(exists(next() + "/" + std::string(kToolsUnpackName)));

  ASSERT_TRUE(removeAll(stage()).ok());
  ASSERT_EQ(::mkdir((tmp_ / "elsewhere").c_str(), 0755), 0);
  const std::string linked = gzipCompress(makeTar({
      {.name = "docker/first", .data = "1"},
      {.name = "docker/bin/dockerd", .data = "d", .mode = 0755},
      {.name = "docker/tmp_bin_extract", .type = '2', .link = tmp_ / "elsewhere"},
  }));
  out = build(linked, kTools);
  ASSERT_EQ(out.kind, StageOutcome::kFailed);
  EXPECT_NE(out.error->message.find("is a symbolic link"), std::string::npos) << out.error->message;
  EXPECT_TRUE(names(tmp_ / "elsewhere").empty());
}

// Verified archives that do not fit say so; one that cannot be unpacked says why; one that packs
// tighter than the bound on untrusted data is unpacked once more without it.
TEST_F(StageBuildTest, OutcomesOfVerifiedArchives) {
  StageOutcome out = build(engineArchive(), kTools, RoomRule{INT64_MAX / 4, 0});
  EXPECT_EQ(out.kind, StageOutcome::kNoRoom);
  ASSERT_TRUE(removeAll(stage()).ok());
  ASSERT_TRUE(removeAll(next() + "/" + std::string(kToolsUnpackName)).ok());

  out = build(gzipCompress(pseudoRandom(5000)), kTools);
  ASSERT_EQ(out.kind, StageOutcome::kFailed);
  EXPECT_NE(out.error->message.find("读取 tar 头失败: "), std::string::npos) << out.error->message;
  ASSERT_TRUE(removeAll(stage()).ok());
  ASSERT_TRUE(removeAll(next() + "/" + std::string(kToolsUnpackName)).ok());

  // 80 MiB from 80 KiB: past the bound on untrusted data, and whole once verified.
  out = build(gzipBomb(80 * kMiB), kTools);
  ASSERT_EQ(out.kind, StageOutcome::kBuilt) << (out.error ? out.error->message : "");
  struct stat st;
  ASSERT_EQ(::stat((stage() + "/zeros").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 80 * kMiB);
}

// --- The stage's mark ----------------------------------------------------------------------

TEST(StageMarkTest, NamesBothDigestsAndNothingElse) {
  const StageVerdicts v{std::string(64, 'a'), std::string(64, '0')};
  EXPECT_EQ(formatStageMark(v), "DOCKER_SHA256=" + std::string(64, 'a') +
                                    "\nBIN_SHA256=" + std::string(64, '0') + "\n");
  EXPECT_EQ(parseStageMark(formatStageMark(v)), v);
  EXPECT_EQ(formatStageMark({std::string(64, 'A'), v.binSha256}), formatStageMark(v));
  for (const std::string& bad : {
           std::string(),
           "DOCKER_SHA256=" + std::string(64, 'a') + "\n",
           "DOCKER_SHA256=" + std::string(63, 'a') + "\nBIN_SHA256=" + std::string(64, '0') + "\n",
           "DOCKER_SHA256=" + std::string(64, 'g') + "\nBIN_SHA256=" + std::string(64, '0') + "\n",
           formatStageMark(v) + "X=1\n",
           "BIN_SHA256=" + std::string(64, '0') + "\nDOCKER_SHA256=" + std::string(64, 'a') + "\n",
       }) {
    EXPECT_FALSE(parseStageMark(bad).has_value()) << bad;
  }

  TempDir tmp;
  EXPECT_FALSE(readStageMark(tmp.path()).has_value());
  ASSERT_TRUE(markStageVerified(tmp.path(), v).ok());
  EXPECT_EQ(readStageMark(tmp.path()), v);
  clearStageMark(tmp.path());
  EXPECT_FALSE(readStageMark(tmp.path()).has_value());
  // A link in its place is not a mark.
  ASSERT_EQ(::symlink("elsewhere", (tmp / "verified").c_str()), 0);
  EXPECT_FALSE(readStageMark(tmp.path()).has_value());
}

}  // namespace
}  // namespace velmora
