#include "extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "fs.h"
#include "process.h"
#include "tar_fixture.h"
#include "test_util.h"

namespace velmora {
namespace {

using velmora::testing::gzipCompress;
using velmora::testing::makeTar;
using velmora::testing::pseudoRandom;
using Entry = velmora::testing::TarEntry;

using testing::readFileOrDie;
using testing::TempDir;
using testing::writeFile;

// --- Fixture builders --------------------------------------------------------------------------

// Sets the type flag of the ustar header at `offset` and mends its checksum.
void setTypeFlag(std::string& tar, size_t offset, char flag) {
  tar[offset + 156] = flag;
  std::fill(tar.begin() + long(offset + 148), tar.begin() + long(offset + 156), ' ');
  unsigned sum = 0;
  for (size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(tar[offset + i]);
  snprintf(&tar[offset + 148], 8, "%06o", sum);  // six digits, NUL, and the blank stays
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string linkOf(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, size_t(n));
}

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  Result<std::vector<DirEntry>> list = readDirSorted(dir);
  if (list) {
    for (const DirEntry& e : list.value()) out.push_back(e.name);
  }
  return out;
}

class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }

  // Writes `bytes` as the archive file and extracts it into dest().
  Status extractBytes(const std::string& bytes) {
    writeFile(archive(), bytes);
    return extractTarGz(archive(), dest());
  }
  Status extract(const std::vector<Entry>& entries) {
    return extractBytes(gzipCompress(makeTar(entries)));
  }

  std::string archive() const { return tmp_ / "a.tar.gz"; }
  std::string dest() const { return tmp_ / "dest"; }
  std::string at(const std::string& rel) const { return dest() + "/" + rel; }

  TempDir tmp_;
  mode_t oldMask_ = 0;
};

// --- extractTarGz ---------------------------------------------------------------------------

// Archives made by GNU tar in each of its header formats, with a name too long for the old
// 100-byte field and a non-ASCII name.
TEST_F(ExtractTest, ArchivesWrittenByTar) {
  std::string deep = "docker/lib";
  for (int i = 0; i < 12; ++i) deep += "/segment-" + std::to_string(i);
  ASSERT_GT(deep.size(), 120u);

  TempDir src;
  ASSERT_TRUE(mkdirAll(src / deep).ok());
  writeFile(src / "docker/deploy-in-android.sh", "#!/bin/sh\necho ok\n", 0755);
  writeFile(src / deep + "/libx.so", "ELF", 0640);
  writeFile(src / "docker/说明.txt", "中文", 0644);
  ASSERT_EQ(::symlink("deploy-in-android.sh", (src / "docker/deploy.sh").c_str()), 0);
  // A file of many decoded pieces, and sparse ones (tar -S): data between holes, a hole at the
  // start and one at the end, which must read back as zeros at their places.
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char((i * 2654435761u) >> 13);
  writeFile(src / "docker/big.bin", big, 0644);
  std::string sparse(5 << 20, '\0');
  std::fill(sparse.begin() + (1 << 20), sparse.begin() + (1 << 20) + 4096, 'a');
  std::fill(sparse.begin() + (3 << 20), sparse.begin() + (3 << 20) + 70000, 'b');
  {
    UniqueFd f(::open((src / "docker/sparse.img").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    ASSERT_TRUE(f.valid());
    ASSERT_EQ(::pwrite(f.get(), sparse.data() + (1 << 20), 4096, 1 << 20), 4096);
    ASSERT_EQ(::pwrite(f.get(), sparse.data() + (3 << 20), 70000, 3 << 20), 70000);
    ASSERT_EQ(::ftruncate(f.get(), off_t(sparse.size())), 0);
  }

  for (const char* format : {"gnu", "posix", "ustar"}) {
    SCOPED_TRACE(format);
    // ustar has no sparse entries: its copy holds the zeros.
    std::vector<std::string> args = {"tar",  "-C",   src.path(), "--format",
                                     format, "-czf", archive(),  "docker"};
    if (std::string_view(format) != "ustar") args.insert(args.begin() + 1, "-S");
    ProcessResult tar = runProcess(args, Capture::kCombined);
    ASSERT_TRUE(tar.status.ok()) << tar.output;
    ASSERT_TRUE(removeAll(dest()).ok());
    Status s = extractTarGz(archive(), dest());
    ASSERT_TRUE(s.ok()) << s.message();

    EXPECT_EQ(readFileOrDie(at("docker/deploy-in-android.sh")), "#!/bin/sh\necho ok\n");
    EXPECT_EQ(modeOf(at("docker/deploy-in-android.sh")), 0755u);
    EXPECT_EQ(readFileOrDie(at(deep + "/libx.so")), "ELF");
    EXPECT_EQ(modeOf(at(deep + "/libx.so")), 0640u);
    EXPECT_EQ(readFileOrDie(at("docker/说明.txt")), "中文");
    EXPECT_EQ(linkOf(at("docker/deploy.sh")), "deploy-in-android.sh");
    EXPECT_TRUE(readFileOrDie(at("docker/big.bin")) == big);
    EXPECT_TRUE(readFileOrDie(at("docker/sparse.img")) == sparse);
  }
}

TEST_F(ExtractTest, PermissionBitsOnlyUmaskAppliedAndFileBeforeItsDirectory) {
  Status s = extract({
      {.name = "late/file", .data = "a"},
      {.name = "late/", .type = '5', .mode = 0700},
      {.name = "tool", .data = "#!", .mode = 06777},  // set-id bits dropped, umask applied
      {.name = "private/", .type = '5', .mode = 01700},
      {.name = "private/key", .data = "k", .mode = 0600},
      {.name = "big", .data = pseudoRandom(300 * 1024)},
      {.name = "empty", .data = ""},
  });
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(modeOf(at("late")), 0755u);  // made for the file; the later entry leaves it
  EXPECT_EQ(modeOf(at("late/file")), 0644u);
  EXPECT_EQ(modeOf(at("tool")), 0755u);
  EXPECT_EQ(modeOf(at("private")), 0700u);
  EXPECT_EQ(modeOf(at("private/key")), 0600u);
  EXPECT_EQ(readFileOrDie(at("big")), pseudoRandom(300 * 1024));
  EXPECT_EQ(readFileOrDie(at("empty")), "");
}

// A replaced file is a new file under the old name, with the old one's mode (set-ID bits
// included) and owner; another name of the old file keeps the old bytes.
TEST_F(ExtractTest, ReextractionReplacesFilesAndKeepsModesOwnersAndLinks) {
  ASSERT_TRUE(extract({{.name = "docker/", .type = '5'},
                       {.name = "docker/conf", .data = "version one, longer"},
                       {.name = "docker/tool", .data = "old tool", .mode = 0755},
                       {.name = "docker/link", .type = '2', .link = "conf"}})
                  .ok());
  ASSERT_EQ(::chmod(at("docker/conf").c_str(), 0600), 0);
  ASSERT_EQ(::chmod(at("docker").c_str(), 0750), 0);
  ASSERT_EQ(::link(at("docker/conf").c_str(), (tmp_ / "conf-elsewhere").c_str()), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(at("docker/tool").c_str(), 4321, 4322), 0);
    ASSERT_EQ(::chmod(at("docker/tool").c_str(), 04710), 0);
  }

  Status s = extract({{.name = "docker/", .type = '5', .mode = 0755},
                      {.name = "docker/conf", .data = "v2", .mode = 0644},
                      {.name = "docker/tool", .data = "new tool", .mode = 0755},
                      {.name = "docker/link", .type = '2', .link = "elsewhere"}});
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(readFileOrDie(at("docker/conf")), "v2");
  EXPECT_EQ(modeOf(at("docker/conf")), 0600u);
  EXPECT_EQ(readFileOrDie(tmp_ / "conf-elsewhere"), "version one, longer");
  EXPECT_EQ(modeOf(at("docker")), 0750u);
  EXPECT_EQ(linkOf(at("docker/link")), "conf");
  EXPECT_EQ(readFileOrDie(at("docker/tool")), "new tool");
  if (root) {
    struct stat st;
    ASSERT_EQ(::lstat(at("docker/tool").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
    EXPECT_EQ(st.st_mode & 07777, 04710u);
  }
  EXPECT_EQ(names(at("docker")), (std::vector<std::string>{"conf", "link", "tool"}));
}

// A program still running from the previous installation, and a library mapped by a live process:
// writing into either in place fails (ETXTBSY) or changes the bytes under its user. Re-extraction
// replaces both by name; the running program and the mapping keep the old file.
TEST_F(ExtractTest, FilesInUseAreReplacedNotRewritten) {
  Result<std::string> sleepPath = lookPath("sleep");
  ASSERT_TRUE(sleepPath.ok()) << sleepPath.message();
  const std::string program = readFileOrDie(sleepPath.value());
  const std::string oldLib = pseudoRandom(64 * 1024);
  ASSERT_TRUE(extract({{.name = "bin/sleeper", .data = program, .mode = 0755},
                       {.name = "lib/libengine.so", .data = oldLib}})
                  .ok());

  Result<pid_t> running = spawnProcess({at("bin/sleeper"), "60"}, -1, -1);
  ASSERT_TRUE(running.ok()) << running.message();
  const std::string exe = "/proc/" + std::to_string(running.value()) + "/exe";
  for (int i = 0; i < 500 && linkOf(exe) != at("bin/sleeper"); ++i) ::usleep(10'000);
  UniqueFd lib(::open(at("lib/libengine.so").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(lib.valid());
  void* map = ::mmap(nullptr, oldLib.size(), PROT_READ, MAP_SHARED, lib.get(), 0);
  ASSERT_NE(map, MAP_FAILED);

  Status s = extract({{.name = "bin/sleeper", .data = "#!/bin/sh\necho new\n", .mode = 0755},
                      {.name = "lib/libengine.so", .data = pseudoRandom(80 * 1024).substr(7)}});
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(readFileOrDie(at("bin/sleeper")), "#!/bin/sh\necho new\n");
  EXPECT_EQ(std::string(static_cast<const char*>(map), oldLib.size()), oldLib);
  EXPECT_EQ(::waitpid(running.value(), nullptr, WNOHANG), 0) << "the running program died";
  EXPECT_EQ(linkOf(exe), at("bin/sleeper") + " (deleted)");
  EXPECT_EQ(names(at("bin")), std::vector<std::string>{"sleeper"});
  ::munmap(map, oldLib.size());
  ::kill(running.value(), SIGKILL);
  waitProcess(running.value());
}

// A run cut off between creating a temporary name and renaming it leaves that name behind; the
// next extraction that writes into the directory removes it. Only regular files of that name
// go, and only in directories the archive writes to.
TEST_F(ExtractTest, TemporaryNamesOfACutOffRunAreRemoved) {
  ASSERT_TRUE(mkdirAll(at("docker/sub")).ok());
  ASSERT_TRUE(mkdirAll(at("other")).ok());
  const std::string stale = std::string(kTempPrefix) + "4242-7";
  writeFile(at("docker/" + stale), "half written");
  writeFile(at("docker/sub/" + stale), "half written");
  writeFile(at("other/" + stale), "not reached");
  ASSERT_TRUE(mkdirAll(at("docker/" + std::string(kTempPrefix) + "dir")).ok());
  ASSERT_EQ(::symlink("/nowhere", at("docker/sub/" + std::string(kTempPrefix) + "link").c_str()),
            0);

  Status s = extract({{.name = "docker/conf", .data = "c"}, {.name = "docker/sub/f", .data = "f"}});
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(names(at("docker")),
            (std::vector<std::string>{std::string(kTempPrefix) + "dir", "conf", "sub"}));
  EXPECT_EQ(names(at("docker/sub")),
            (std::vector<std::string>{std::string(kTempPrefix) + "link", "f"}));
  EXPECT_EQ(names(at("other")), std::vector<std::string>{stale});
}

TEST_F(ExtractTest, SkipsHardLinksDevicesAndFifos) {
  Status s = extract({{.name = "data", .data = "d"},
                      {.name = "hard", .type = '1', .link = "data"},
                      {.name = "dev/null", .type = '3'},
                      {.name = "dev/disk", .type = '4'},
                      {.name = "fifo", .type = '6'},
                      {.name = "after", .data = "still read"}});
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(names(dest()), (std::vector<std::string>{"after", "data"}));
  EXPECT_EQ(readFileOrDie(at("after")), "still read");
}

// The old regular-file flag (a zero byte): a file, or a directory when the name ends with "/".
TEST_F(ExtractTest, OldRegularFileFlag) {
  std::string tar = makeTar({{.name = "plain", .data = "abc", .mode = 0640},
                             {.name = "olddir/", .type = '5', .mode = 0700},
                             {.name = "olddir/inner", .data = "i"}},
                            ARCHIVE_FORMAT_TAR_USTAR);
  setTypeFlag(tar, 0, '\0');
  setTypeFlag(tar, 1024, '\0');
  Status s = extractBytes(gzipCompress(tar));
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(readFileOrDie(at("plain")), "abc");
  EXPECT_EQ(modeOf(at("plain")), 0640u);
  EXPECT_EQ(modeOf(at("olddir")), 0700u);
  EXPECT_EQ(readFileOrDie(at("olddir/inner")), "i");
}

TEST_F(ExtractTest, NamesStayInsideTheDestination) {
  Status s = extractBytes(gzipCompress(makeTar({
      {.name = "/abs/x", .data = "placed below dest"},
      {.name = "./dot/f", .data = "f"},
      {.name = "../../escape", .data = "no"},
      {.name = "a/../../../escape2", .data = "no"},
      {.name = "../outdir/", .type = '5'},
      {.name = "../outlink", .type = '2', .link = "/"},
      {.name = "./", .type = '5'},
  })));
  ASSERT_TRUE(s.ok()) << s.message();
  // dest() lies in tmp_, so anything that escaped would show up there.
  EXPECT_EQ(names(tmp_.path()), (std::vector<std::string>{"a.tar.gz", "dest"}));
  EXPECT_EQ(names(dest()), (std::vector<std::string>{"abs", "dot"}));
  EXPECT_EQ(readFileOrDie(at("abs/x")), "placed below dest");
}

// A link made by the archive must not carry later entries out of the destination.
TEST_F(ExtractTest, NothingIsWrittenThroughLinksTheArchiveMade) {
  TempDir outside;
  writeFile(outside / "passwd", "orig");
  struct {
    const char* what;
    std::vector<Entry> entries;
    std::string link, content;  // an entry expected to remain a link, and its content
  } cases[] = {
      {"entries below a link",
       {{.name = "docker/", .type = '5'},
        {.name = "docker/x", .type = '2', .link = outside.path()},
        {.name = "docker/x/passwd", .data = "evil"},
        {.name = "docker/x/newdir/", .type = '5'},
        {.name = "docker/x/sub/file", .data = "evil"},
        {.name = "docker/x/l", .type = '2', .link = "/"},
        {.name = "docker/ok", .data = "fine"}},
       "docker/x",
       outside.path()},
      {"a file of the link's own name",
       {{.name = "docker/", .type = '5'},
        {.name = "docker/y", .type = '2', .link = outside / "passwd"},
        {.name = "docker/y", .data = "evil"},
        {.name = "docker/ok", .data = "fine"}},
       "docker/y",
       outside / "passwd"},
      {"a relative link climbing out",
       {{.name = "docker/", .type = '5'},
        {.name = "docker/up", .type = '2', .link = "../../" + outside.path()},
        {.name = "docker/up/passwd", .data = "evil"},
        {.name = "docker/ok", .data = "fine"}},
       "",
       ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(removeAll(dest()).ok());
    Status s = extract(c.entries);
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(names(outside.path()), (std::vector<std::string>{"passwd"}));
    EXPECT_EQ(readFileOrDie(outside / "passwd"), "orig");
    EXPECT_EQ(readFileOrDie(at("docker/ok")), "fine");
    if (!c.link.empty()) {
      EXPECT_EQ(linkOf(at(c.link)), c.content);
    }
  }

  // The destination itself made a link by an entry "." when it does not exist yet.
  ASSERT_TRUE(removeAll(dest()).ok());
  Status s = extract(
      {{.name = ".", .type = '2', .link = outside.path()}, {.name = "passwd", .data = "evil"}});
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(readFileOrDie(outside / "passwd"), "orig");
}

// A link below the destination is never written through, whoever made it: an earlier run of the
// same archive (a reinstall) included. The destination itself may be a link of the device's.
TEST_F(ExtractTest, LinksBelowTheDestinationAreNeverWrittenThrough) {
  TempDir outside;
  writeFile(outside / "secret", "orig", 0600);
  const std::vector<Entry> hostile = {
      {.name = "docker/", .type = '5'},
      {.name = "docker/evil", .type = '2', .link = outside / "secret"},
      {.name = "docker/evil", .data = "written through"},
      {.name = "docker/dir", .type = '2', .link = outside.path()},
      {.name = "docker/dir/secret", .data = "written through"},
      {.name = "docker/dir/new/", .type = '5'},
      {.name = "docker/ok", .data = "fine"},
  };
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Status s = extract(hostile);
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(readFileOrDie(outside / "secret"), "orig");
    EXPECT_EQ(modeOf(outside / "secret"), 0600u);
    EXPECT_EQ(names(outside.path()), (std::vector<std::string>{"secret"}));
    EXPECT_EQ(linkOf(at("docker/evil")), outside / "secret");
    EXPECT_EQ(readFileOrDie(at("docker/ok")), "fine");
  }

  // Links the device had before: one in the tree is not followed, the destination itself is.
  TempDir real;
  std::string linkedDest = tmp_ / "linked";
  ASSERT_EQ(::symlink(real.path().c_str(), linkedDest.c_str()), 0);
  ASSERT_TRUE(mkdirAll(real / "docker").ok());
  ASSERT_EQ(::symlink(outside.path().c_str(), (real / "docker/data").c_str()), 0);
  writeFile(archive(), gzipCompress(makeTar({{.name = "docker/data/secret", .data = "no"},
                                             {.name = "docker/conf", .data = "yes"}})));
  Status s = extractTarGz(archive(), linkedDest);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(readFileOrDie(real / "docker/conf"), "yes");
  EXPECT_EQ(readFileOrDie(outside / "secret"), "orig");
}

// Names are bounded before any directory is made for them; a long name within the bound costs
// time in proportion to its length (iterative, no copy per component).
TEST_F(ExtractTest, LongEntryNames) {
  std::string deep;
  while (deep.size() < 2000) deep += "a/";
  Status ok = extract({{.name = deep + "f", .data = "deep"}});
  ASSERT_TRUE(ok.ok()) << ok.message();
  EXPECT_EQ(readFileOrDie(at(deep + "f")), "deep");

  std::string huge;
  while (huge.size() < 64000) huge += "b/";
  for (int format : {ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, ARCHIVE_FORMAT_TAR_GNUTAR}) {
    SCOPED_TRACE(format);
    ASSERT_TRUE(removeAll(dest()).ok());
    writeFile(archive(), gzipCompress(makeTar({{.name = "first", .data = "1"},
                                               {.name = huge + "f", .data = "x"},
                                               {.name = "after", .data = "2"}},
                                              format)));
    Status s = extractTarGz(archive(), dest());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.message(),
              "读取 tar 头失败: entry name of 64001 bytes is longer than the limit of 4095: " +
                  huge.substr(0, 64) + "...");
    EXPECT_EQ(names(dest()), (std::vector<std::string>{"first"}));
  }
}

TEST_F(ExtractTest, BadArchiveFiles) {
  std::string tar = makeTar({{.name = "f", .data = "x"}});
  std::string gz = gzipCompress(tar);
  std::string badBlock = gz;
  badBlock[10] = char(0xff);  // first deflate block: reserved block type
  struct {
    const char* what;
    std::string bytes;  // empty with `missing`: no file at all
    bool missing;
    std::string want;  // exact message; "~" prefix means "starts with"
  } cases[] = {
      {"missing", "", true, "打开文件失败: open " + archive() + ": no such file or directory"},
      {"empty file", "", false, "创建 gzip 读取器失败: EOF"},
      {"plain tar", tar, false, "创建 gzip 读取器失败: gzip: invalid header"},
      {"cut in the gzip header", gz.substr(0, 6), false, "创建 gzip 读取器失败: unexpected EOF"},
      {"corrupt first block", badBlock, false, "读取 tar 头失败: gzip: invalid deflate block"},
      {"gzip of plain text", gzipCompress(std::string(2000, 'x')), false, "~读取 tar 头失败: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(archive().c_str());
    if (!c.missing) writeFile(archive(), c.bytes);
    Status s = extractTarGz(archive(), dest());
    ASSERT_FALSE(s.ok());
    if (c.want[0] == '~') {
      EXPECT_EQ(s.message().rfind(c.want.substr(1), 0), 0u) << s.message();
    } else {
      EXPECT_EQ(s.message(), c.want);
    }
    EXPECT_FALSE(exists(at("f")));
  }
}

// What went wrong keeps its code through the gzip reader and the tar reader above it: a read
// error its errno, a fault in the compressed data Errc::kGzip (where it is met at the start, and
// where the tar reader meets it), a fault in the tar archive Errc::kArchive.
TEST_F(ExtractTest, FaultsKeepTheirCodes) {
  std::string gz = gzipCompress(makeTar({{.name = "f", .data = "x"}}));
  std::string badBlock = gz;
  badBlock[10] = char(0xff);
  std::string stored = gzipCompress(makeTar({{.name = "big", .data = pseudoRandom(100000)}}), 0);
  struct {
    const char* what;
    std::string bytes;
    std::error_code code;
  } cases[] = {
      {"plain text", "not gzip", Errc::kGzip},
      {"corrupt first block", badBlock, Errc::kGzip},
      {"cut in the data", stored.substr(0, 50000), Errc::kGzip},
      {"gzip of plain text", gzipCompress(std::string(2000, 'x')), Errc::kArchive},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Status s = extractBytes(c.bytes);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.code(), c.code) << s.message();
  }
  // A descriptor that cannot be read (a directory's).
  UniqueFd dir(::open(dest().c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(dir.valid());
  Status s = extractTarGz(dir.get(), dest(), dest());
  EXPECT_EQ(s.message(), "创建 gzip 读取器失败: read " + dest() + ": is a directory");
  EXPECT_EQ(s.code(), std::errc::is_a_directory);
}

// A stream that breaks partway fails where the tar reader meets the break, and what was written
// before it stays.
TEST_F(ExtractTest, BrokenStreamsFailWhereTheyAreMet) {
  std::string big = pseudoRandom(200 * 1024);
  std::string tar = makeTar({{.name = "first", .data = "complete"}, {.name = "big", .data = big}});
  std::string stored = gzipCompress(tar, 0);  // no compression: offsets follow the tar's

  // The file cut off is never seen under its name, nor is its temporary name left: a new file
  // does not appear, an existing one keeps its bytes.
  Status cutInData = extractBytes(stored.substr(0, 1024 + 512 + 100 * 1024));
  ASSERT_FALSE(cutInData.ok());
  EXPECT_EQ(cutInData.message(), "写入文件失败: unexpected EOF");
  EXPECT_EQ(readFileOrDie(at("first")), "complete");
  EXPECT_EQ(names(dest()), std::vector<std::string>{"first"});
  writeFile(at("big"), "the previous release's");
  ASSERT_FALSE(extractBytes(stored.substr(0, 1024 + 512 + 100 * 1024)).ok());
  EXPECT_EQ(readFileOrDie(at("big")), "the previous release's");
  EXPECT_EQ(names(dest()), (std::vector<std::string>{"big", "first"}));

  ASSERT_TRUE(removeAll(dest()).ok());
  Status cutInHeader = extractBytes(stored.substr(0, 1024 + 256));
  ASSERT_FALSE(cutInHeader.ok());
  EXPECT_EQ(cutInHeader.message(), "读取 tar 头失败: unexpected EOF");
  EXPECT_EQ(readFileOrDie(at("first")), "complete");

  // A complete gzip stream around a tar that stops inside an entry's data.
  ASSERT_TRUE(removeAll(dest()).ok());
  Status tarCut = extractBytes(gzipCompress(tar.substr(0, 1024 + 512 + 4096)));
  ASSERT_FALSE(tarCut.ok());
  EXPECT_EQ(tarCut.message().rfind("写入文件失败: ", 0), 0u) << tarCut.message();

  // A damaged header block.
  ASSERT_TRUE(removeAll(dest()).ok());
  std::string damaged = tar;
  damaged[1024 + 10] ^= 0x20;  // in the second header's name: the checksum no longer matches
  Status badHeader = extractBytes(gzipCompress(damaged));
  ASSERT_FALSE(badHeader.ok());
  EXPECT_EQ(badHeader.message().rfind("读取 tar 头失败: ", 0), 0u) << badHeader.message();
  EXPECT_FALSE(exists(at("big")));
}

// Reading stops at the tar end marker; gzip members may be concatenated.
TEST_F(ExtractTest, WhatFollowsTheEndMarkerIsNotExamined) {
  std::string tar = makeTar({{.name = "a", .data = "one"}, {.name = "b", .data = "two"}});
  std::string gz = gzipCompress(tar);
  std::string badTrailer = gz;
  badTrailer[badTrailer.size() - 8] ^= 0x01;  // CRC-32
  struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"two members", gzipCompress(tar.substr(0, 700)) + gzipCompress(tar.substr(700))},
      {"trailing garbage", gz + "garbage after the stream"},
      {"wrong checksum in the trailer", badTrailer},
      {"no trailer", gz.substr(0, gz.size() - 8)},
      {"empty tar stream", gzipCompress("")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(removeAll(dest()).ok());
    Status s = extractBytes(c.bytes);
    ASSERT_TRUE(s.ok()) << s.message();
    if (std::string(c.what) != "empty tar stream") {
      EXPECT_EQ(readFileOrDie(at("a")), "one");
      EXPECT_EQ(readFileOrDie(at("b")), "two");
    }
  }
}

TEST_F(ExtractTest, FileSystemFailures) {
  ASSERT_TRUE(mkdirAll(at("adir")).ok());
  writeFile(at("blocker"), "");
  struct {
    Entry entry;
    std::string want;
  } cases[] = {
      {{.name = "blocker/x", .data = "x"},
       "创建父目录失败: mkdir " + at("blocker") + ": not a directory"},
      {{.name = "adir", .data = "x"}, "创建文件失败: open " + at("adir") + ": is a directory"},
      {{.name = "blocker/sub/", .type = '5'},
       "创建目录失败: mkdir " + at("blocker") + ": not a directory"},
  };
  for (auto& c : cases) {
    Status s = extract({c.entry, {.name = "after", .data = "no"}});
    ASSERT_FALSE(s.ok()) << c.entry.name;
    EXPECT_EQ(s.message(), c.want);
    EXPECT_FALSE(exists(at("after")));  // the first failure ends the extraction
  }
}

// The disk fills up during extraction: a 1 MiB tmpfs in a private mount namespace (root only).
TEST_F(ExtractTest, DiskFullNamesThePathAndWritesNothingElsewhere) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  writeFile(archive(), gzipCompress(makeTar({{.name = "docker/small", .data = "s"},
                                             {.name = "docker/big", .data = pseudoRandom(3 << 20)},
                                             {.name = "docker/after", .data = "a"}})));
  const std::string disk = tmp_ / "disk";
  ASSERT_TRUE(mkdirAll(disk).ok());
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFds[0]);
    auto report = [&](const std::string& text, int code) {
      (void)!::write(pipeFds[1], text.data(), text.size());
      ::_exit(code);
    };
    if (::unshare(CLONE_NEWNS) != 0) report("unshare failed", 77);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) report("private", 77);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") != 0) report("tmpfs failed", 77);
    Status s = extractTarGz(archive(), disk + "/local");
    std::string left;  // what the failure leaves: no temporary name
    for (const std::string& n : names(disk + "/local/docker")) left += " " + n;
    report((s.ok() ? "ok" : s.message()) + " |" + left, 0);
  }
  ::close(pipeFds[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  ::close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here: " << got;
  EXPECT_EQ(got,
            "写入文件失败: write " + disk + "/local/docker/big: no space left on device | small");
  // Outside the namespace the mount point is untouched, and nothing landed beside it.
  EXPECT_EQ(names(disk), std::vector<std::string>{});
  EXPECT_EQ(names(tmp_.path()), (std::vector<std::string>{"a.tar.gz", "disk"}));
}

// --- Room -------------------------------------------------------------------------------------

class RoomTest : public ExtractTest {
 protected:
  Result<RoomNeed> count(const std::vector<Entry>& entries) {
    writeFile(archive(), gzipCompress(makeTar(entries)));
    Result<UniqueFd> fd = openRegularFile(archive());
    if (!fd) return fd.error();
    return roomByHeaders(fd.value().get(), archive(), dest(), kBlock);
  }
  // What the file at `rel` holds on the disk.
  int64_t held(const std::string& rel) const {
    struct stat st;
    return ::lstat(at(rel).c_str(), &st) == 0 ? int64_t(st.st_blocks) * 512 : -1;
  }
  static constexpr int64_t kBlock = 4096;
};

// What the pass counts, against the release as it would be unpacked: a fresh tree, then the same
// tree again over the first (only the file being replaced is in flight at any moment), then a
// release whose files an earlier name still holds.
TEST_F(RoomTest, HeaderPassCountsWhatExtractionTakesAndGivesBack) {
  const std::vector<Entry> release = {
      {.name = "docker/", .type = '5'},
      {.name = "docker/big", .data = pseudoRandom(10000)},
      {.name = "docker/empty", .data = ""},
      {.name = "docker/short", .type = '2', .link = "big"},
      {.name = "docker/long", .type = '2', .link = std::string(80, 'l')},
      {.name = "docker/lib/", .type = '5'},
      {.name = "docker/lib/small", .data = "x"},
      {.name = "docker/new/deeper/f", .data = "y"},  // two directories with no entry of their own
      {.name = "docker/hard", .type = '1', .link = "docker/big"},
      {.name = "../outside", .data = pseudoRandom(50000)},
  };
  Result<RoomNeed> fresh = count(release);
  ASSERT_TRUE(fresh.ok()) << fresh.message();
  // Directories docker, lib, new, deeper; big 3 blocks; small and f one each; the long link one.
  const int64_t all = (4 + 3 + 1 + 1 + 1) * kBlock;
  EXPECT_EQ(fresh.value().peakBytes, all);
  EXPECT_EQ(fresh.value().netBytes, all);
  EXPECT_EQ(fresh.value().peakInodes, 10);
  EXPECT_EQ(fresh.value().netInodes, 10);

  ASSERT_TRUE(extract(release).ok());
  Result<RoomNeed> again = count(release);
  ASSERT_TRUE(again.ok()) << again.message();
  const int64_t givenBack = held("docker/big") + held("docker/lib/small") +
                            held("docker/new/deeper/f") + held("docker/empty");
  EXPECT_EQ(again.value().netBytes, 5 * kBlock - givenBack);
  EXPECT_EQ(again.value().peakBytes, std::max<int64_t>(3 * kBlock, again.value().netBytes));
  EXPECT_EQ(again.value().peakInodes, 1);
  EXPECT_EQ(again.value().netInodes, 0);

  ASSERT_EQ(::link(at("docker/big").c_str(), (tmp_ / "big-elsewhere").c_str()), 0);
  Result<RoomNeed> held = count(release);
  ASSERT_TRUE(held.ok()) << held.message();
  EXPECT_EQ(held.value().netBytes, again.value().netBytes + this->held("docker/big"));
}

// Entries that extraction skips cost nothing: below a link, of a link's name, through a link the
// archive itself makes.
TEST_F(RoomTest, SkippedEntriesCostNothing) {
  TempDir outside;
  writeFile(outside / "big", pseudoRandom(100000));
  ASSERT_TRUE(mkdirAll(at("docker")).ok());
  ASSERT_EQ(::symlink(outside.path().c_str(), at("docker/linked").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "big").c_str(), at("docker/name").c_str()), 0);
  Result<RoomNeed> need = count({{.name = "docker/linked/big", .data = pseudoRandom(100000)},
                                 {.name = "docker/name", .data = pseudoRandom(100000)},
                                 {.name = "docker/made", .type = '2', .link = outside.path()},
                                 {.name = "docker/made/big", .data = pseudoRandom(100000)}});
  ASSERT_TRUE(need.ok()) << need.message();
  EXPECT_EQ(need.value().peakBytes, 0);  // the short link docker/made lives in its inode
  EXPECT_EQ(need.value().peakInodes, 1);
}

TEST_F(RoomTest, ArchiveFaultsAreExtractionsErrors) {
  writeFile(archive(), "not a gzip file");
  Result<UniqueFd> fd = openRegularFile(archive());
  ASSERT_TRUE(fd.ok());
  Result<RoomNeed> need = roomByHeaders(fd.value().get(), archive(), dest(), kBlock);
  ASSERT_FALSE(need.ok());
  EXPECT_EQ(need.message(), "创建 gzip 读取器失败: gzip: invalid header");
}

// The trailer's bound covers the worst a stream of its size can unpack to; when the trailer
// cannot be the size of the stream, there is no bound.
TEST_F(RoomTest, TrailerBound) {
  const std::string tar = makeTar({{.name = "a", .data = pseudoRandom(3000)}});
  const std::string gz = gzipCompress(tar);
  struct {
    const char* what;
    std::string bytes;
    bool bounded;
  } cases[] = {
      {"one member", gz, true},
      {"not a tar size", gzipCompress(tar.substr(0, 1000)), false},
      {"cut short", gz.substr(0, gz.size() / 2), false},
      {"too short for a trailer", "\x1f\x8b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(archive(), c.bytes);
    Result<UniqueFd> fd = openRegularFile(archive());
    ASSERT_TRUE(fd.ok());
    std::optional<RoomNeed> bound = roomBoundFromTrailer(fd.value().get(), kBlock);
    ASSERT_EQ(bound.has_value(), c.bounded);
    if (!bound) continue;
    EXPECT_EQ(bound->peakBytes, int64_t(tar.size()) * (kBlock / 512));
    EXPECT_EQ(bound->peakInodes, int64_t(tar.size()) / 512);
    ASSERT_TRUE(extractBytes(c.bytes).ok());
    Result<UniqueFd> again = openRegularFile(archive());
    Result<RoomNeed> exact = roomByHeaders(again.value().get(), archive(), tmp_ / "fresh", kBlock);
    ASSERT_TRUE(exact.ok());
    EXPECT_GE(bound->peakBytes, exact.value().peakBytes);
  }
}

// --- moveBinFiles and setBinPermissions ------------------------------------------------------

TEST(MoveBinFilesTest, MovesPlainFilesOnly) {
  TempDir tmp;
  std::string src = tmp / "tmp_bin_extract/arm64_bin", dst = tmp / "bin";
  ASSERT_TRUE(mkdirAll(src + "/lib").ok());
  ASSERT_TRUE(mkdirAll(dst).ok());
  writeFile(src + "/dockerd", "new dockerd");
  writeFile(src + "/containerd", "containerd");
  writeFile(src + "/.keep", "");
  writeFile(src + "/lib/libc.so", "");
  writeFile(dst + "/dockerd", "old dockerd");
  ASSERT_EQ(::symlink("dockerd", (src + "/docker").c_str()), 0);

  ASSERT_TRUE(moveBinFiles(src, dst).ok());
  EXPECT_EQ(names(dst), (std::vector<std::string>{"containerd", "docker", "dockerd"}));
  EXPECT_EQ(readFileOrDie(dst + "/dockerd"), "new dockerd");
  EXPECT_EQ(names(src), (std::vector<std::string>{".keep", "lib"}));
}

TEST(MoveBinFilesTest, FailuresCarryThePlatformText) {
  TempDir tmp;
  std::string src = tmp / "src", dst = tmp / "dst";
  Status missing = moveBinFiles(src, dst);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), "open " + src + ": no such file or directory");

  ASSERT_TRUE(mkdirAll(src).ok());
  ASSERT_TRUE(mkdirAll(dst + "/b").ok());  // a directory where file b should go
  for (const char* n : {"a", "b", "c"}) writeFile(src + "/" + n, n);
  Status stopped = moveBinFiles(src, dst);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.message(), "rename " + src + "/b " + dst + "/b: is a directory");
  EXPECT_EQ(names(dst), (std::vector<std::string>{"a", "b"}));  // a moved before the failure
  EXPECT_EQ(names(src), (std::vector<std::string>{"b", "c"}));

  // Across file systems when this machine has a second one to try.
  char shm[] = "/dev/shm/velmora-extract-XXXXXX";
  struct stat a, b;
  if (::mkdtemp(shm) == nullptr) GTEST_SKIP() << "no /dev/shm";
  writeFile(std::string(shm) + "/x", "x");
  if (::stat(shm, &a) == 0 && ::stat(tmp.path().c_str(), &b) == 0 && a.st_dev != b.st_dev) {
    Status cross = moveBinFiles(shm, dst);
    ASSERT_FALSE(cross.ok());
    EXPECT_EQ(cross.message(),
              "rename " + std::string(shm) + "/x " + dst + "/x: invalid cross-device link");
  }
  (void)removeAll(shm);
}

TEST(SetBinPermissionsTest, ExactModeOnEveryNonDirectory) {
  TempDir tmp;
  mode_t oldMask = ::umask(022);
  writeFile(tmp / "dockerd", "", 0600);
  writeFile(tmp / ".hidden", "", 0644);
  writeFile(tmp / "setid", "", 04711);
  ASSERT_TRUE(mkdirAll(tmp / "sub", 0700).ok());
  ASSERT_TRUE(setBinPermissions(tmp.path()).ok());
  EXPECT_EQ(modeOf(tmp / "dockerd"), 0755u);
  EXPECT_EQ(modeOf(tmp / ".hidden"), 0755u);
  EXPECT_EQ(modeOf(tmp / "setid"), 0755u);
  EXPECT_EQ(modeOf(tmp / "sub"), 0700u);
  ::umask(oldMask);

  Status missing = setBinPermissions(tmp / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), "open " + (tmp / "none") + ": no such file or directory");
}

// What a hostile tools or engine archive can do with links, followed through the placement steps
// as the driver runs them: extract, move, set modes.
TEST(PlacementTest, LinksFromTheArchivesRedirectNothing) {
  TempDir tmp, outside;
  mode_t oldMask = ::umask(022);
  writeFile(outside / "secret", "s", 0600);
  ASSERT_TRUE(mkdirAll(outside / "dir", 0700).ok());
  const std::string local = tmp / "local", docker = local + "/docker", bin = docker + "/bin";
  const std::string scratch = docker + "/tmp_bin_extract";
  auto snapshot = [&] {
    std::string s;
    for (const std::string& n : names(outside.path())) {
      s += n + ":" + std::to_string(modeOf(outside / n)) + " ";
    }
    return s;
  };
  const std::string before = snapshot();
  auto extractInto = [&](const std::vector<Entry>& entries, const std::string& dir) {
    writeFile(tmp / "a.tar.gz", gzipCompress(makeTar(entries)));
    return extractTarGz(tmp / "a.tar.gz", dir);
  };

  // The tools archive's arm64_bin is a link to a foreign directory.
  ASSERT_TRUE(mkdirAll(bin).ok());
  ASSERT_TRUE(mkdirAll(scratch).ok());
  ASSERT_TRUE(
      extractInto({{.name = "arm64_bin", .type = '2', .link = outside.path()}}, scratch).ok());
  Status moved = moveBinFiles(scratch + "/arm64_bin", bin);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.message(), "open " + scratch + "/arm64_bin: is a symbolic link");
  EXPECT_EQ(names(bin), std::vector<std::string>{});

  // arm64_bin holds links to a foreign file and directory: they move, but modes stay.
  ASSERT_TRUE(removeAll(scratch).ok());
  ASSERT_TRUE(mkdirAll(scratch).ok());
  ASSERT_TRUE(extractInto({{.name = "arm64_bin/", .type = '5'},
                           {.name = "arm64_bin/dockerd", .data = "elf", .mode = 0600},
                           {.name = "arm64_bin/evil", .type = '2', .link = outside / "secret"},
                           {.name = "arm64_bin/evildir", .type = '2', .link = outside / "dir"}},
                          scratch)
                  .ok());
  ASSERT_TRUE(moveBinFiles(scratch + "/arm64_bin", bin).ok());
  ASSERT_TRUE(setBinPermissions(bin).ok());
  EXPECT_EQ(modeOf(bin + "/dockerd"), 0755u);
  EXPECT_EQ(snapshot(), before);

  // The engine archive replaces docker/bin, or docker itself, with a link.
  ASSERT_TRUE(removeAll(local).ok());
  ASSERT_TRUE(mkdirAll(docker).ok());
  ASSERT_TRUE(
      extractInto({{.name = "docker/bin", .type = '2', .link = outside.path()}}, local).ok());
  ASSERT_TRUE(mkdirAll(scratch + "/arm64_bin").ok());
  writeFile(scratch + "/arm64_bin/dockerd", "elf");
  Status intoLink = moveBinFiles(scratch + "/arm64_bin", bin);
  ASSERT_FALSE(intoLink.ok());
  EXPECT_EQ(intoLink.message(), "open " + bin + ": is a symbolic link");
  Status chmodLink = setBinPermissions(bin);
  ASSERT_FALSE(chmodLink.ok());
  EXPECT_EQ(chmodLink.message(), "open " + bin + ": is a symbolic link");
  Status binCheck = checkNoSymlinkBelow(local, bin);
  ASSERT_FALSE(binCheck.ok());
  EXPECT_EQ(binCheck.message(), bin + ": " + bin + " is a symbolic link");

  ASSERT_TRUE(removeAll(local).ok());
  ASSERT_TRUE(mkdirAll(local).ok());
  ASSERT_TRUE(extractInto({{.name = "docker", .type = '2', .link = outside.path()}}, local).ok());
  for (const std::string& p : {scratch, bin, docker + "/deploy-in-android.sh"}) {
    Status check = checkNoSymlinkBelow(local, p);
    ASSERT_FALSE(check.ok()) << p;
    EXPECT_EQ(check.message(), p + ": " + docker + " is a symbolic link");
  }
  EXPECT_EQ(snapshot(), before);
  ::umask(oldMask);
}

}  // namespace
}  // namespace velmora
