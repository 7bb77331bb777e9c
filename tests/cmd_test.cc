/*
 * Tests the installer's command helpers against fake programs and real processes. The areas
 * covered are choosing and preparing the storage root from `mount` output, yes/no prompts read
 * straight from a file descriptor, architecture detection through `uname`, stopping supervisord
 * and killing its processes through `pkill`, and running deployment and health-check scripts whose
 * output is relayed to standard output. External programs are replaced by shell scripts written
 * into a temporary directory that ScopedPath points PATH at. Standard input is a pipe preloaded by
 * inputWith, and printed text is captured with StdoutCapture and compared whole. Tests that need
 * root, loop mounts, tmpfs at /dev/shm or a new pid namespace skip themselves where those are
 * unavailable.
 */
#include "cmd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fs.h"
#include "process.h"
#include "test_util.h"

namespace velmora {
namespace {

using std::chrono::milliseconds;
using testing::readFileOrDie;
using testing::ScopedPath;
using testing::StdoutCapture;
using testing::TempDir;
using testing::writeFile;
using testing::writeScript;

// Disk sizes here are counted in KiB, and 2^20 KiB make one GiB. For example, 100 * kGiB is
// 104857600.
constexpr uint64_t kGiB = uint64_t(1) << 20;  // in KiB

// A pipe holding `data` with its write end closed: the reader sees the data, then end of input.
UniqueFd inputWith(const std::string& data) {
  Result<Pipe> p = makePipe();
  EXPECT_TRUE(p.ok());
  // The whole string is written before anyone reads, so it must fit in the pipe's buffer in one
  // write call, or the byte count check fails.
  EXPECT_EQ(::write(p.value().write.get(), data.data(), data.size()), ssize_t(data.size()));
  return std::move(p.value().read);
}

// Answers for successive questions: each padded to exactly one 4096-byte read, so that every
// question's fresh reader takes its own answer and nothing more.
std::string paddedAnswers(const std::vector<std::string>& answers) {
  std::string all;
  for (const std::string& a : answers) {
    // Each answer gets its newline and is then padded with blanks to 4096 bytes. For example, "y"
    // becomes "y\n" followed by 4094 blanks, which the reader drops with the rest of its buffer.
    // An answer of 4096 bytes or more would be cut short by the resize.
    std::string one = a + "\n";
    one.resize(4096, ' ');
    all += one;
  }
  return all;
}

bool isTmpfs(const std::string& path) {
  struct statfs st;
  // This is false when statfs itself fails, as well as when the file system type differs from the
  // constant.
  return ::statfs(path.c_str(), &st) == 0 && st.f_type == 0x01021994;
}

// --- Storage root ------------------------------------------------------------------------------

TEST(ChooseDiskMountTest, Cases) {
  // This map stands in for statfs. A path missing from it reports ENOENT, which is how the cases
  // model a mount that cannot be sized.
  const std::map<std::string, uint64_t> sizes = {
      {"/mnt/media_rw/small", 100 * kGiB},
      {"/mnt/media_rw/big", 500 * kGiB},
      {"/mnt/media_rw/big2", 500 * kGiB},
      {"/mnt/media_rw/empty", 0},
      {"/data", 900 * kGiB},
      {"/mnt/media_rw/vfat", 900 * kGiB},
      {"/data/local/tmp/mnt/media_rw/img", 900 * kGiB},
      {"/mnt/media_rw_x/img", 900 * kGiB},
      {"/mnt/media_rw/a", 900 * kGiB},
      {"/mnt/media_rw/My Disk", 200 * kGiB},
  };
  DiskSizeFn sizeOf = [&](const std::string& p) -> Result<uint64_t> {
    auto it = sizes.find(p);
    if (it == sizes.end()) return sysError("statfs", p, ENOENT);
    return it->second;
  };
  // Builds one line in the toybox form "DEVICE on MOUNTPOINT type TYPE (OPTIONS)" for an ext4
  // mount.
  auto ext4 = [](const std::string& mp) {
    return "/dev/block/vold/public:8,1 on " + mp + " type ext4 (rw,seclabel,nosuid)\n";
  };
  struct Case {
    const char* name;
    std::string mounts;
    std::optional<std::string> want;
  };
  // Across the cases, only ext4 mounts whose mount point begins with /mnt/media_rw/ count. Among
  // those, the largest nonzero size wins, and the first listed wins a tie. The mount point is the
  // text between " on " and " type ", blanks included. When nothing qualifies, the result is
  // nullopt. In the last case, the line ends with type vfat, so it yields nothing.
  const Case cases[] = {
      {"largest wins, listed last", ext4("/mnt/media_rw/small") + ext4("/mnt/media_rw/big"),
       "/mnt/media_rw/big"},
      {"largest wins, listed first", ext4("/mnt/media_rw/big") + ext4("/mnt/media_rw/small"),
       "/mnt/media_rw/big"},
      {"first of equals wins", ext4("/mnt/media_rw/big2") + ext4("/mnt/media_rw/big"),
       "/mnt/media_rw/big2"},
      {"size 0 never chosen", ext4("/mnt/media_rw/empty"), std::nullopt},
      {"size 0 then a real disk", ext4("/mnt/media_rw/empty") + ext4("/mnt/media_rw/small"),
       "/mnt/media_rw/small"},
      {"ext4 elsewhere and vfat ignored",
       ext4("/data") + "/dev/block/vold/public:8,2 on /mnt/media_rw/vfat type vfat (rw)\n",
       std::nullopt},
      {"unsizable line skipped", ext4("/mnt/media_rw/gone") + ext4("/mnt/media_rw/small"),
       "/mnt/media_rw/small"},
      {"lines without a mount point skipped",
       "/dev/sda1 /mnt/media_rw/big type ext4 (rw)\n/dev/sdb1 /mnt/media_rw/big type ext4 on\n",
       std::nullopt},
      {"empty output", "", std::nullopt},
      {"odd output", "\n\n  garbage type ext4 /mnt/media_rw/ \n", std::nullopt},
      // The mount point must start with the directory; holding it further in is not enough.
      {"decoy holding the directory inside",
       ext4("/data/local/tmp/mnt/media_rw/img") + ext4("/mnt/media_rw/small"),
       "/mnt/media_rw/small"},
      {"decoy only", ext4("/data/local/tmp/mnt/media_rw/img"), std::nullopt},
      {"look-alike directory", ext4("/mnt/media_rw_x/img"), std::nullopt},
      {"device field holding the directory",
       "/mnt/media_rw/a on /data type ext4 (rw)\n/dev/loop7 on /mnt/media_rw/small type ext4 "
       "(rw)\n",
       "/mnt/media_rw/small"},
      {"the word on as the device", "on on /mnt/media_rw/small type ext4 (rw)\n",
       "/mnt/media_rw/small"},
      // toybox prints a blank in a mount point as it is.
      {"mount point with a blank", ext4("/mnt/media_rw/My Disk") + ext4("/mnt/media_rw/small"),
       "/mnt/media_rw/My Disk"},
      {"type text inside the mount point",
       "/dev/sdc1 on /mnt/media_rw/a type ext4 b type vfat (rw)\n", std::nullopt},
  };
  for (const Case& c : cases) {
    // The mount text and the size function are the only inputs, so no real disks are consulted.
    EXPECT_EQ(chooseDiskMount(c.mounts, sizeOf), c.want) << c.name;
  }
}

TEST(DiskSizeTest, MissingPathIsTheStatfsError) {
  Result<uint64_t> r = getDiskSize("/nonexistent/velmora");
  ASSERT_FALSE(r.ok());
  // The message is the failing call, the path, and the lower-case errno text.
  EXPECT_EQ(r.message(), "statfs /nonexistent/velmora: no such file or directory");
}

TEST(EnsureDiskRootTest, Errors) {
  // A path of only blanks, tabs and newlines is refused as empty before any directory is made.
  EXPECT_EQ(ensureDiskRoot(" \t\n").message(), "磁盘路径为空");

  TempDir tmp;
  writeFile(tmp / "file", "x");
  // Creating a directory under a regular file fails at the mkdir of that file's path, and the
  // message names that component rather than the full path.
  Result<std::string> r = ensureDiskRoot(tmp / "file/sub");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "创建目录失败: mkdir " + (tmp / "file") + ": not a directory");
}

TEST(EnsureDiskRootTest, NonExt4WarnsAndGoesOn) {
  if (!isTmpfs("/dev/shm")) GTEST_SKIP() << "/dev/shm is not tmpfs here";
  std::string dir = "/dev/shm/velmora-cmd-" + std::to_string(::getpid());
  StdoutCapture out;
  // The input is trimmed of surrounding blanks and newline before the directories are created.
  Result<std::string> r = ensureDiskRoot("  " + dir + "/a/b \n");
  std::string printed = out.stop();
  // The directory is checked and removed before the assertion, so it is cleaned up even when the
  // result is an error.
  EXPECT_EQ(pathState(dir + "/a/b"), PathState::kExists);
  (void)removeAll(dir);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r.value(), dir + "/a/b");
  // A non-ext4 root only warns: the line shows the file system type in hex, and the path is still
  // returned.
  EXPECT_EQ(printed, "⚠ 警告: " + dir +
                         "/a/b 的文件系统类型为 0x1021994（非 ext4），Docker 可能无法正常运行\n");
}

// A real ext4 image, loop-mounted under <tmp>/mnt/media_rw/disk, which stands for the
// external disks' directory here.
class Ext4DiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loop mounts need root, so the fixture skips before creating anything otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "loop mounts need root";
    mountPoint_ = tmp_ / "mnt/media_rw/disk";
    ASSERT_TRUE(mkdirAll(mountPoint_).ok());
    std::string img = tmp_ / "disk.img";
    // A sparse 16 MiB file is formatted as ext4 and loop-mounted. Any failing step makes the whole
    // command fail and the test skip.
    std::string cmd = "truncate -s 16M " + img + " && mkfs.ext4 -q -F " + img +
                      " && mount -o loop " + img + " " + mountPoint_ + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "cannot loop-mount an ext4 image here";
    // mounted_ is set only after a successful mount, so TearDown unmounts only what this fixture
    // mounted. TearDown runs before tmp_ is destroyed.
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) {
      EXPECT_EQ(std::system(("umount " + mountPoint_).c_str()), 0);
    }
  }

  TempDir tmp_;
  std::string mountPoint_;
  bool mounted_ = false;
};

TEST_F(Ext4DiskTest, SizeRootAndDetection) {
  Result<uint64_t> size = getDiskSize(mountPoint_);
  ASSERT_TRUE(size.ok()) << size.message();
  // The size is in KiB. File system overhead keeps it below the image's 16384 KiB but above half
  // of it.
  EXPECT_GT(size.value(), 8u * 1024);
  EXPECT_LE(size.value(), 16u * 1024);

  StdoutCapture out;
  Result<std::string> root = ensureDiskRoot(" " + mountPoint_ + "/docker\t");
  // An ext4 root gets no warning, and the tab and blanks around the input are trimmed away.
  EXPECT_EQ(out.stop(), "");  // ext4: no warning
  ASSERT_TRUE(root.ok()) << root.message();
  EXPECT_EQ(root.value(), mountPoint_ + "/docker");

  // The largest ext4 disk under the external disks' directory, sized by statfs, wins over a
  // tmpfs there, an ext4 mount elsewhere and a larger file system whose mount point holds the
  // directory's path further in; nothing is asked.
  const std::string decoy = tmp_ / "data/local/tmp" + tmp_.path() + "/mnt/media_rw/img";
  ASSERT_TRUE(mkdirAll(decoy).ok());
  Result<uint64_t> decoySize = getDiskSize(decoy);
  ASSERT_TRUE(decoySize.ok()) << decoySize.message();
  ASSERT_GT(decoySize.value(), size.value()) << "the decoy must be the larger file system";
  TempDir bin;
  // Of the four listed mounts, only the last is an ext4 mount whose mount point starts with the
  // given directory.
  writeScript(bin / "mount",
              "echo 'tmpfs on " + tmp_.path() + "/mnt/media_rw/x type tmpfs (rw)'\n" +
                  "echo '/dev/sda on /data type ext4 (rw)'\n" + "echo '/dev/loop1 on " + decoy +
                  " type ext4 (rw)'\n" + "echo '/dev/loop0 on " + mountPoint_ +
                  " type ext4 (rw,relatime)'\n");
  ScopedPath path(bin.path());
  // The input is empty, so any question would read end of input and decline. Empty output then
  // shows that no question was asked.
  UniqueFd in = inputWith("");
  StdoutCapture out2;
  // <tmp>/mnt/media_rw/ stands for /mnt/media_rw/: this machine has none to mount under.
  Result<std::string> disk = detectDiskMount(tmp_ / "internal", in.get(), tmp_ / "mnt/media_rw/");
  EXPECT_EQ(out2.stop(), "");
  ASSERT_TRUE(disk.ok()) << disk.message();
  EXPECT_EQ(disk.value(), mountPoint_);
}

class DetectDiskMountTest : public ::testing::Test {
 protected:
  // A `mount` that prints `text` and exits with `code`.
  void fakeMount(const std::string& text, int code = 0) {
    writeFile(bin_ / "mount.txt", text);
    // Reading with IFS= and -r replays each line of the file unchanged, leading blanks included,
    // and the script then exits with the given code.
    writeScript(bin_ / "mount", "while IFS= read -r l; do echo \"$l\"; done < " +
                                    (bin_ / "mount.txt") + "\nexit " + std::to_string(code) + "\n");
  }
  Result<std::string> detect(const std::string& fallback, const std::string& input) {
    // PATH points at bin_ only for this one call, and the captured output is kept in printed_ for
    // the test to compare.
    ScopedPath path(bin_.path());
    UniqueFd in = inputWith(input);
    StdoutCapture out;
    Result<std::string> r = detectDiskMount(fallback, in.get(), tmp_ / "mnt/media_rw/");
    printed_ = out.stop();
    return r;
  }

  TempDir bin_;
  TempDir tmp_;
  std::string printed_;
};

TEST_F(DetectDiskMountTest, MountCommandFailures) {
  // No fake mount exists yet, so the lookup on PATH fails.
  Result<std::string> missing = detect(tmp_ / "internal", "");
  EXPECT_EQ(missing.message(), "无法获取挂载信息: mount: not found on PATH");

  fakeMount("/dev/sda on /mnt/media_rw/a type ext4 (rw)\n", 2);
  // A nonzero exit is an error even when the output names a usable disk, and nothing is printed in
  // that case.
  EXPECT_EQ(detect(tmp_ / "internal", "").message(), "无法获取挂载信息: exit status 2");
  EXPECT_EQ(printed_, "");
}

TEST_F(DetectDiskMountTest, ExternalDiskReturnedAsListed) {
  // All live on the same file system: the first sizable one under the external disks' directory
  // wins; the vanished one is skipped, and so is the decoy listed first, whose mount point holds
  // the directory's path further in.
  std::string a = tmp_ / "mnt/media_rw/a", b = tmp_ / "mnt/media_rw/b";
  std::string decoy = tmp_ / "decoy" + tmp_.path() + "/mnt/media_rw/img";
  ASSERT_TRUE(mkdirAll(a).ok());
  ASSERT_TRUE(mkdirAll(b).ok());
  ASSERT_TRUE(mkdirAll(decoy).ok());
  // All four mount points share one file system and so have equal sizes. The first sizable one
  // qualifying under the directory is therefore expected to win.
  fakeMount("/dev/w on " + decoy + " type ext4 (rw)\n" + "/dev/x on " + tmp_.path() +
            "/mnt/media_rw/gone type ext4 (rw)\n" + "/dev/y on " + a + "// type ext4 (rw)\n" +
            "/dev/z on " + b + " type ext4 (rw)\n");
  Result<std::string> r = detect(tmp_ / "internal", "");
  ASSERT_TRUE(r.ok()) << r.message();
  // The chosen mount point is returned exactly as listed, doubled slash included, not normalized.
  EXPECT_EQ(r.value(), a + "//");
  EXPECT_EQ(printed_, "");
  // The fallback path is never created when an external disk is found.
  EXPECT_EQ(pathState(tmp_ / "internal"), PathState::kAbsent);
}

TEST_F(DetectDiskMountTest, FallbackDialogue) {
  const std::string fallback = tmp_ / "docker-storage";
  const std::string intro =
      "⚠ 未检测到外置 ext4 硬盘\n是否使用内置存储 " + fallback + " 继续安装? (y/N): ";
  const std::string confirm =
      "请确认使用 " + fallback + " 作为存储目录，可能有空间限制，继续吗? (y/N): ";
  struct Case {
    const char* name;
    std::string mounts;
    std::string input;
    std::string wantError;
    std::string wantPrinted;
  };
  // The dialogue asks two questions. Declining either one, or reaching end of input, fails without
  // creating the fallback. When the first question is declined, its padded "y" for the second
  // question is never read.
  const Case cases[] = {
      {"declined first", "", paddedAnswers({"n", "y"}), "未检测到硬盘挂载点", intro},
      {"end of input", "", "", "未检测到硬盘挂载点", intro},
      {"declined second", "/dev/sda on /data type ext4 (rw)\n", paddedAnswers({"y", "no"}),
       "已取消使用内置存储，请接入外置硬盘后重试", intro + confirm},
      // Typed ahead: the first question's reader takes both lines, the second sees end of input.
      {"typed ahead", "garbage\n\n", "y\ny\n", "已取消使用内置存储，请接入外置硬盘后重试",
       intro + confirm},
  };
  for (const Case& c : cases) {
    fakeMount(c.mounts);
    Result<std::string> r = detect(fallback, c.input);
    EXPECT_EQ(r.ok() ? "" : r.message(), c.wantError) << c.name;
    EXPECT_EQ(printed_, c.wantPrinted) << c.name;
    EXPECT_EQ(pathState(fallback), PathState::kAbsent) << c.name;
  }
}

TEST_F(DetectDiskMountTest, FallbackAccepted) {
  if (!isTmpfs("/dev/shm")) GTEST_SKIP() << "/dev/shm is not tmpfs here";
  const std::string fallback = "/dev/shm/velmora-cmd-" + std::to_string(::getpid()) + "/storage";
  // A vfat mount does not count, so the dialogue starts.
  fakeMount("/dev/block/vold/public:8,2 on /mnt/media_rw/ABCD type vfat (rw)\n");
  // The blanks around " Y " are ignored, and "yes" answers the confirmation.
  Result<std::string> r = detect(fallback, paddedAnswers({" Y ", "yes"}));
  EXPECT_EQ(pathState(fallback), PathState::kExists);
  (void)removeAll(cleanPath(fallback + "/.."));
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r.value(), fallback);
  // The expected order is the first question, the confirmation, the non-ext4 warning for the
  // fallback, and finally a line naming the fallback in use.
  EXPECT_EQ(printed_, "⚠ 未检测到外置 ext4 硬盘\n是否使用内置存储 " + fallback +
                          " 继续安装? (y/N): 请确认使用 " + fallback +
                          " 作为存储目录，可能有空间限制，继续吗? (y/N): ⚠ 警告: " + fallback +
                          " 的文件系统类型为 0x1021994（非 ext4），Docker 可能无法正常运行\n"
                          "⚠ 使用内置存储: " +
                          fallback + "\n");
}

TEST_F(DetectDiskMountTest, FallbackThatCannotBeCreated) {
  fakeMount("");
  writeFile(tmp_ / "file", "x");
  const std::string fallback = tmp_ / "file/storage";
  Result<std::string> r = detect(fallback, paddedAnswers({"y", "y"}));
  // After two yeses, a fallback under a regular file cannot be created, and the error names the
  // fallback itself.
  EXPECT_EQ(r.message(), "无法准备内置存储路径: " + fallback);
}

TEST(PromptYesNoTest, Answers) {
  struct Case {
    std::string input;
    bool want;
  };
  // Answers are trimmed of blanks, tabs and a carriage return. After that, only y or yes in any
  // letter case counts as yes. An answer without a newline, such as "\ty", still counts, and empty
  // input counts as no.
  const Case cases[] = {
      {"y\n", true}, {"Y\n", true},     {"  yes \n", true}, {"YES\r\n", true},
      {"\ty", true}, {"ye\n", false},   {"no\n", false},    {"\n", false},
      {"", false},   {"y es\n", false}, {"yess\n", false},
  };
  for (const Case& c : cases) {
    UniqueFd in = inputWith(c.input);
    StdoutCapture out;
    bool got = promptYesNo("继续? (y/N): ", in.get());
    // The prompt is printed exactly once, whatever the answer.
    EXPECT_EQ(out.stop(), "继续? (y/N): ");
    EXPECT_EQ(got, c.want) << "input: " << c.input;
  }
}

// Standard input closed (not just at its end): the failed read counts as an empty answer.
TEST(PromptYesNoTest, ClosedInputIsNo) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  ::close(fds[1]);
  StdoutCapture out;
  // Every call still prints its prompt, even though its read fails.
  EXPECT_FALSE(promptYesNo("q1? ", fds[0]));
  EXPECT_FALSE(promptYesNo("q2? ", fds[0]));
  EXPECT_EQ(out.stop(), "q1? q2? ");
}

TEST(PromptYesNoTest, EachQuestionReadsThroughItsOwnBuffer) {
  StdoutCapture out;
  // A line longer than the buffer is still read to its end; what the same read brought in after
  // the newline is gone with that question's buffer.
  UniqueFd longLine = inputWith(std::string(5000, ' ') + "yes\ny\n");
  // The first read takes 4096 blanks, and the next takes the remaining 904 blanks plus "yes\ny\n".
  // The trailing "y" is then discarded, so the second question sees end of input.
  EXPECT_TRUE(promptYesNo("", longLine.get()));
  EXPECT_FALSE(promptYesNo("", longLine.get()));

  // A read takes at most 4096 bytes, so an answer beyond them is left for the next question.
  std::string first = "y\n";
  first.resize(4096, 'x');
  UniqueFd padded = inputWith(first + "no\nyes\n");
  EXPECT_TRUE(promptYesNo("", padded.get()));
  EXPECT_FALSE(promptYesNo("", padded.get()));  // "no"; its read also swallowed "yes"
  EXPECT_FALSE(promptYesNo("", padded.get()));
}

// --- Architecture --------------------------------------------------------------------------

TEST(ArchitectureTest, Table) {
  // Both spellings of each machine name map to one tag.
  const std::pair<std::string, std::string> known[] = {
      {"amd64", "x86_64"}, {"x86_64", "x86_64"}, {"arm64", "arm64"}, {"aarch64", "arm64"}};
  for (const auto& [machine, tag] : known) {
    Result<std::string> r = architectureTag(machine);
    ASSERT_TRUE(r.ok()) << machine;
    EXPECT_EQ(r.value(), tag);
  }
  // Anything else is refused with a message naming it as given. This includes a case variant of a
  // known name and the empty string.
  for (std::string machine : {"i686", "armv7l", "AARCH64", "x86-64", ""}) {
    EXPECT_EQ(architectureTag(machine).message(), "不支持的架构: " + machine);
  }
}

TEST(ArchitectureTest, RunsUname) {
  TempDir bin;
  ScopedPath path(bin.path());
  // The empty bin directory is the whole PATH, so uname cannot be found.
  EXPECT_EQ(detectArchitecture().message(), "无法检测系统架构: uname: not found on PATH");

  // The fake accepts only the single argument -m and otherwise exits 9. Its padded output shows
  // that the machine name is trimmed before lookup.
  writeScript(bin / "uname", "[ \"$*\" = -m ] || exit 9\necho '  aarch64 '\n");
  Result<std::string> arm = detectArchitecture();
  ASSERT_TRUE(arm.ok()) << arm.message();
  EXPECT_EQ(arm.value(), "arm64");

  writeScript(bin / "uname", "echo armv7l\n");
  EXPECT_EQ(detectArchitecture().message(), "不支持的架构: armv7l");

  // A nonzero exit fails detection even when the output names a supported machine.
  writeScript(bin / "uname", "echo x86_64; exit 1\n");
  EXPECT_EQ(detectArchitecture().message(), "无法检测系统架构: exit status 1");
}

// --- Supervisor ----------------------------------------------------------------------------

class SupervisorTest : public ::testing::Test {
 protected:
  // A `pkill` that records its arguments and then runs `body`.
  void fakePkill(const std::string& body) {
    // The fake writes its arguments, space-joined, to pkill.args before running the body, so the
    // test can check how pkill was called.
    writeScript(bin_ / "pkill", "echo \"$*\" > " + (tmp_ / "pkill.args") + "\n" + body + "\n");
  }
  SupervisorSettings settings() const {
    // The supervisord program is looked for at tmp_/supervisord, with both durations zero so no
    // test waits.
    return {tmp_ / "supervisord", milliseconds(0), milliseconds(0)};
  }
  std::string stop() {
    ScopedPath path(bin_.path());
    StdoutCapture out;
    stopSupervisord(settings());
    return out.stop();
  }

  TempDir bin_;
  TempDir tmp_;
};

// With no program at that path, the stage skips stopping and never runs pkill.
TEST_F(SupervisorTest, NothingInstalled) {
  fakePkill("exit 0");
  EXPECT_EQ(stop(), "✓ 未检测到已安装的 supervisord，跳过停止服务\n");
  EXPECT_EQ(pathState(tmp_ / "pkill.args"), PathState::kAbsent);
}

TEST_F(SupervisorTest, StopSucceedsAndProcessesKilled) {
  // The fake insists on the arguments "ctl stop all" and otherwise exits 7.
  writeScript(tmp_ / "supervisord",
              "[ \"$*\" = 'ctl stop all' ] || exit 7\necho ' web: stopped'\necho 'db: stopped  ' "
              ">&2\n");
  fakePkill("exit 0");
  // Standard output and standard error are combined and trimmed as a whole, then printed after two
  // blanks. For example, " web: stopped\ndb: stopped  \n" shows as "  web: stopped\ndb: stopped".
  EXPECT_EQ(stop(),
            "⏳ 检测到已安装的 supervisord，正在停止服务...\n"
            "✓ supervisord 服务已停止\n"
            "  web: stopped\ndb: stopped\n"
            "⏳ 检查并终止 supervisord 进程...\n"
            "  已终止所有 supervisord 进程\n"
            "✓ 所有 supervisord 进程已终止\n");
  // pkill is expected to send signal 9 to processes whose name is exactly supervisord.
  EXPECT_EQ(readFileOrDie(tmp_ / "pkill.args"), "-9 -x supervisord\n");
}

TEST_F(SupervisorTest, StopFailsAndNoProcessLeft) {
  writeScript(tmp_ / "supervisord", "echo 'unix:///tmp/supervisor.sock no such file'\nexit 1\n");
  fakePkill("exit 1");
  // A failed stop is only a warning that shows the output, and a pkill exit of 1 means no process
  // was found.
  EXPECT_EQ(stop(),
            "⏳ 检测到已安装的 supervisord，正在停止服务...\n"
            "⚠ supervisorctl stop all 执行警告: exit status 1\n"
            "  输出: unix:///tmp/supervisor.sock no such file\n"
            "⏳ 检查并终止 supervisord 进程...\n"
            "  未检测到 supervisord 进程\n"
            "✓ 所有 supervisord 进程已终止\n");
}

// A stop command that never returns: killed at its limit with what it started, reported like a
// failed one, and the stage goes on.
TEST_F(SupervisorTest, StopCommandThatHangsIsKilledAtItsLimit) {
  const std::string pidFile = tmp_ / "child.pid";
  Result<std::string> sleep = lookPath("sleep");
  ASSERT_TRUE(sleep.ok()) << sleep.message();
  // The script starts a long sleep in the background, records its pid and waits. The script only
  // ends if it is killed.
  writeScript(tmp_ / "supervisord", "echo 'stopping web'\n" + sleep.value() +
                                        " 1000 &\necho $! > " + pidFile + "\nwait\n");
  fakePkill("exit 1");
  SupervisorSettings limited = settings();
  limited.stopLimit = milliseconds(300);
  std::string printed;
  {
    ScopedPath path(bin_.path());
    StdoutCapture out;
    stopSupervisord(limited);
    printed = out.stop();
  }
  EXPECT_EQ(printed,
            "⏳ 检测到已安装的 supervisord，正在停止服务...\n"
            "⚠ supervisorctl stop all 执行警告: killed after 300 ms without exiting\n"
            "  输出: stopping web\n"
            "⏳ 检查并终止 supervisord 进程...\n"
            "  未检测到 supervisord 进程\n"
            "✓ 所有 supervisord 进程已终止\n");
  const pid_t child = std::atoi(readFileOrDie(pidFile).c_str());
  ASSERT_GT(child, 0);
  // Killed with its process group; reaped by init once its parent is gone.
  bool gone = false;
  // The loop polls for up to 500 × 10 ms. The child counts as gone once its stat file is
  // unreadable or its state field, the text after the closing parenthesis of the name, is Z.
  for (int i = 0; i < 500 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string line;
    gone = !std::getline(stat, line) || line.find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the stop command's child still runs";
  // A surviving child is killed here, so it does not outlive the test.
  if (!gone) ::kill(child, SIGKILL);
}

TEST_F(SupervisorTest, SupervisorNotRunnableAndNoPkill) {
  // qemu-user starts the child before its exec fails; the child then exits with status 127.
  if (std::getenv("VELMORA_TEST_EMULATOR")) {
    GTEST_SKIP() << "under an emulator a program that cannot be executed is not a start error";
  }
  // Mode 0644 leaves the file unexecutable, so starting it fails with permission denied and its
  // output line is empty.
  writeFile(tmp_ / "supervisord", "not a program", 0644);
  EXPECT_EQ(
      stop(),
      "⏳ 检测到已安装的 supervisord，正在停止服务...\n"
      "⚠ supervisorctl stop all 执行警告: start " +
          (tmp_ / "supervisord") +
          ": permission denied\n"
          "  输出: \n"
          "⏳ 检查并终止 supervisord 进程...\n"
          "终止 supervisord 进程失败: 执行 pkill 失败: pkill: not found on PATH，但继续运行\n");
}

TEST_F(SupervisorTest, KillOutcomes) {
  struct Case {
    const char* pkill;  // nullptr: no pkill at all
    std::string wantError;
    std::string wantPrinted;
  };
  // Exit 0 means processes were killed and exit 1 means none were found, and both count as
  // success. Any other status, a signal, or a missing pkill is an error, and nothing is printed
  // then.
  const Case cases[] = {
      {"exit 0", "", "  已终止所有 supervisord 进程\n"},
      {"exit 1", "", "  未检测到 supervisord 进程\n"},
      {"exit 2", "执行 pkill 失败: exit status 2", ""},
      {"kill -9 $$", "执行 pkill 失败: killed by signal 9 (Killed)", ""},
      {nullptr, "执行 pkill 失败: pkill: not found on PATH", ""},
  };
  for (const Case& c : cases) {
    if (c.pkill) {
      fakePkill(c.pkill);
    } else {
      (void)removeAll(bin_ / "pkill");
    }
    ScopedPath path(bin_.path());
    StdoutCapture out;
    Status s = killSupervisordProcesses(milliseconds(0));
    EXPECT_EQ(out.stop(), c.wantPrinted) << (c.pkill ? c.pkill : "missing");
    EXPECT_EQ(s.ok() ? "" : s.message(), c.wantError) << (c.pkill ? c.pkill : "missing");
  }
}

// Waits until `pid` has exec'd the program named `name` (under an emulator that happens after
// the spawn returns); false if it never does.
bool waitUntilNamed(pid_t pid, const std::string& name) {
  const std::string commFile = "/proc/" + std::to_string(pid) + "/comm";
  // The loop polls /proc/<pid>/comm for up to 1000 × 10 ms, about ten seconds.
  for (int i = 0; i < 1000; ++i) {
    std::ifstream comm(commFile);
    std::string got;
    if (std::getline(comm, got) && got == name) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

// The real pkill against real processes. pkill reaches every process it can see, so the test
// runs itself again as the first process of a new pid namespace with its own /proc, where the
// only processes are its own.
TEST(KillSupervisordTest, OnlyTheExactNameIsKilled) {
  const char* kInside = "VELMORA_TEST_IN_PID_NAMESPACE";
  if (!std::getenv(kInside)) {
    if (::geteuid() != 0) GTEST_SKIP() << "a new pid namespace needs root";
    // These options give the child a new pid namespace with its own /proc. Running `true` under
    // them first tells a missing or refused unshare apart from a failing test.
    const std::vector<std::string> unshare = {"unshare", "--pid", "--fork", "--mount-proc"};
    std::vector<std::string> probe = unshare;
    probe.push_back("true");
    ProcessResult tried = runProcess(probe, Capture::kCombined);
    if (!tried.status) {
      GTEST_SKIP() << "unshare cannot make a pid namespace here: " << tried.status.message() << ": "
                   << trimSpace(tried.output);
    }
    char self[4096];
    // readlink does not terminate the name with a NUL, so the returned length n is used to build
    // the string.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    std::vector<std::string> argv = unshare;
    // The marker variable makes the inner run take the other branch. The filter limits the inner
    // run to this one test, and an emulator, when set, is put in front of the binary.
    argv.insert(argv.end(), {"env", std::string(kInside) + "=1"});
    if (const char* emulator = std::getenv("VELMORA_TEST_EMULATOR")) argv.push_back(emulator);
    argv.insert(argv.end(), {std::string(self, size_t(n)),
                             "--gtest_filter=KillSupervisordTest.OnlyTheExactNameIsKilled"});
    ProcessResult inner = runProcess(argv, Capture::kCombined);
    EXPECT_TRUE(inner.status.ok()) << inner.output;
    // The inner run passes only if gtest's summary reports this one test as passed.
    EXPECT_NE(inner.output.find("[  PASSED  ] 1 test"), std::string::npos) << inner.output;
    return;
  }

  // Copies of `sleep` under a supervisor's name and under two names that merely hold it.
  TempDir dir;
  Result<std::string> sleepPath = lookPath("sleep");
  ASSERT_TRUE(sleepPath.ok()) << sleepPath.message();
  // Each copy is the sleep binary under a new file name, so its process name is that file name.
  const std::string program = readFileOrDie(sleepPath.value());
  struct Named {
    std::string name;
    bool killed;
    pid_t pid;
  };
  std::vector<Named> procs = {
      {"supervisord", true, -1}, {"xsupervisord", false, -1}, {"supervisord2", false, -1}};
  for (Named& p : procs) {
    writeFile(dir / p.name, program, 0755);
    Result<pid_t> pid = spawnProcess({dir / p.name, "60"}, -1, -1);
    ASSERT_TRUE(pid.ok()) << pid.message();
    p.pid = pid.value();
    // Waiting for the new name ensures pkill runs only after every copy has exec'd, so it sees the
    // final names.
    ASSERT_TRUE(waitUntilNamed(p.pid, p.name)) << p.name;
  }

  StdoutCapture out;
  Status killed = killSupervisordProcesses(milliseconds(0));
  EXPECT_EQ(out.stop(), "  已终止所有 supervisord 进程\n");
  EXPECT_TRUE(killed.ok()) << killed.message();
  for (const Named& p : procs) {
    if (p.killed) {
      // Only the exact name dies by signal 9. The look-alikes must still be running, which waitpid
      // with WNOHANG shows by returning 0.
      EXPECT_EQ(waitProcess(p.pid).status.message(), "killed by signal 9 (Killed)") << p.name;
    } else {
      EXPECT_EQ(::waitpid(p.pid, nullptr, WNOHANG), 0) << p.name << " did not survive";
    }
  }
  // With only the look-alikes left, nothing matches.
  StdoutCapture again;
  EXPECT_TRUE(killSupervisordProcesses(milliseconds(0)).ok());
  EXPECT_EQ(again.stop(), "  未检测到 supervisord 进程\n");
  for (const Named& p : procs) {
    if (p.killed) continue;
    ::kill(p.pid, SIGKILL);
    waitProcess(p.pid);
  }
}

// --- Deployment script ---------------------------------------------------------------------

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (std::string_view l : split(text, '\n')) lines.emplace_back(l);
  // A final newline leaves one empty piece, and only that piece is dropped. For example, "a\nb\n"
  // gives {"a", "b"}.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

TEST(StreamOutputTest, LinesAndLineEnds) {
  UniqueFd in = inputWith("a\r\nb\n\nc\rd\nlast\r");
  StdoutCapture out;
  // With -1 as its second argument, the relay ends only at end of input. A carriage return before
  // a newline, or at the very end, becomes a plain newline, while one inside a line is kept.
  streamOutput(in.get(), -1);
  EXPECT_EQ(out.stop(), "a\nb\n\nc\rd\nlast\n");
}

TEST(StreamOutputTest, WakeRelaysWhatIsBufferedWhileWritersRemain) {
  Result<Pipe> data = makePipe();
  Result<Pipe> wake = makePipe();
  ASSERT_TRUE(data.ok() && wake.ok());
  std::string text = "one\ntwo";
  ASSERT_EQ(::write(data.value().write.get(), text.data(), text.size()), ssize_t(text.size()));
  // Closing the wake pipe's write end makes its read end ready, while the data pipe never reaches
  // end of input. The relay must still print what it holds, ending the partial "two" with a
  // newline.
  wake.value().write.reset();  // the data pipe's write end stays open
  StdoutCapture out;
  streamOutput(data.value().read.get(), wake.value().read.get());
  EXPECT_EQ(out.stop(), "one\ntwo\n");
}

class ExecuteScriptTest : public ::testing::Test {
 protected:
  Status run(const std::string& body, const std::string& root = "/storage") {
    writeScript(tmp_ / "deploy.sh", body);
    StdoutCapture out;
    Status s = executeScript(tmp_ / "deploy.sh", root);
    printed_ = out.stop();
    return s;
  }

  TempDir tmp_;
  std::string printed_;
};

TEST_F(ExecuteScriptTest, BothStreamsAndArguments) {
  // The root argument containing a blank must arrive as one argument, so the script sees $# as 1.
  Status s = run("echo \"out n=$# root=[$1]\"\necho 'err line' >&2\nprintf 'no newline'\n",
                 "/mnt/media_rw/My Disk");
  ASSERT_TRUE(s.ok()) << s.message();
  std::vector<std::string> lines = linesOf(printed_);
  // The two streams may interleave in any order, so lines are compared sorted. The unterminated
  // last line still gets a newline.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"err line", "no newline",
                                             "out n=1 root=[/mnt/media_rw/My Disk]"}));
}

TEST_F(ExecuteScriptTest, Failures) {
  Status exit3 = run("echo before failing\nexit 3\n");
  // Output printed before a failure is still relayed.
  EXPECT_EQ(exit3.message(), "脚本执行失败: exit status 3");
  EXPECT_EQ(printed_, "before failing\n");

  EXPECT_EQ(run("kill -9 $$\n").message(), "脚本执行失败: killed by signal 9 (Killed)");

  TempDir empty;
  ScopedPath path(empty.path());
  // With PATH holding only an empty directory, sh cannot be found, and this is reported as a start
  // failure rather than a script failure.
  EXPECT_EQ(run("exit 0\n").message(), "启动脚本失败: sh: not found on PATH");
}

TEST_F(ExecuteScriptTest, OverlongLinesRelayedInPieces) {
  Status s =
      run("head -c 200000 /dev/zero | tr '\\0' a\necho\n"
          "head -c 65536 /dev/zero | tr '\\0' b\nprintf '\\r\\n'\necho after\n");
  ASSERT_TRUE(s.ok()) << s.message();
  const std::string piece(65536, 'a');
  // A line is cut into pieces of 65536 bytes. The 200000 a's give three whole pieces (196608
  // bytes) and 3392 left over. The b's are exactly one piece, and its "\r\n" ends it without
  // adding an empty line.
  EXPECT_EQ(printed_, piece + "\n" + piece + "\n" + piece + "\n" + std::string(3392, 'a') + "\n" +
                          std::string(65536, 'b') + "\nafter\n");
}

// Standard output sent to a file for one scope: large relays are checked on disk.
class StdoutToFile {
 public:
  // The file is opened before the dup, and standard output is pointed at it. The destructor points
  // standard output back at the saved copy.
  explicit StdoutToFile(const std::string& path)
      : file_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)),
        saved_(::dup(STDOUT_FILENO)) {
    ::dup2(file_.get(), STDOUT_FILENO);
  }
  ~StdoutToFile() { ::dup2(saved_.get(), STDOUT_FILENO); }

 private:
  UniqueFd file_;
  UniqueFd saved_;
};

// 100 MiB of 99-byte lines, on both streams at once: every line arrives whole, in order within
// its stream, and nothing is lost.
TEST_F(ExecuteScriptTest, LargeOutputOnBothStreams) {
  const std::string a(99, 'a'), b(99, 'b');
  writeScript(tmp_ / "deploy.sh",
              "yes " + a + " | head -n 524288 &\nyes " + b + " | head -n 524288 >&2\nwait\n");
  Status s;
  {
    StdoutToFile out(tmp_ / "console");
    s = executeScript(tmp_ / "deploy.sh", "/s");
  }
  ASSERT_TRUE(s.ok()) << s.message();
  const std::string console = readFileOrDie(tmp_ / "console");
  ASSERT_EQ(console.size(), size_t(100) << 20);
  size_t as = 0, bs = 0;
  // Every 100-byte step must be one whole line of a's or b's, so any split or merged line fails at
  // its offset.
  for (size_t at = 0; at < console.size(); at += 100) {
    std::string_view line(console.data() + at, 100);
    if (line == a + "\n") {
      ++as;
    } else if (line == b + "\n") {
      ++bs;
    } else {
      FAIL() << "mixed or broken line at byte " << at;
    }
  }
  EXPECT_EQ(as, 524288u);
  EXPECT_EQ(bs, 524288u);
}

// Lines of 1 MiB go out in 64 KiB pieces, each piece a line of its own, and the relay goes on.
TEST_F(ExecuteScriptTest, MegabyteLines) {
  writeScript(tmp_ / "deploy.sh",
              "for i in 1 2 3; do head -c 1048576 /dev/zero | tr '\\0' x; echo; done\necho end\n");
  Status s;
  {
    StdoutToFile out(tmp_ / "console");
    s = executeScript(tmp_ / "deploy.sh", "/s");
  }
  ASSERT_TRUE(s.ok()) << s.message();
  const std::string piece = std::string(65536, 'x') + "\n";
  std::string want;
  // One MiB makes 16 pieces of 64 KiB, so three lines give 48 pieces. Each echo ends the line's
  // last piece without an extra empty line.
  for (int i = 0; i < 3 * 16; ++i) want += piece;
  // Comparing with == keeps a failure from printing strings of megabytes.
  EXPECT_TRUE(readFileOrDie(tmp_ / "console") == want + "end\n");
}

TEST_F(ExecuteScriptTest, BackgroundProcessDoesNotHoldUpTheInstaller) {
  // The daemon keeps both write ends open; everything the script itself wrote is still shown.
  std::string pidFile = tmp_ / "daemon.pid";
  writeScript(tmp_ / "deploy.sh", "sleep 60 &\necho $! > " + pidFile +
                                      "\nseq -f 'out%g' 1 5000\nseq -f 'err%g' 1 5000 >&2\n");
  StdoutCapture out;
  std::future<Status> done =
      std::async(std::launch::async, [&] { return executeScript(tmp_ / "deploy.sh", "/s"); });
  // The wait is bounded, and the daemon is killed before get(), so a call that hangs on the daemon
  // cannot hang the test.
  bool finished = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (pathState(pidFile) == PathState::kExists) {
    ::kill(std::atoi(readFileOrDie(pidFile).c_str()), SIGKILL);
  }
  Status s = done.get();
  std::string printed = out.stop();
  ASSERT_TRUE(finished) << "executeScript waited for the background process";
  ASSERT_TRUE(s.ok()) << s.message();

  std::vector<std::string> outLines, errLines;
  for (const std::string& l : linesOf(printed)) {
    (l.rfind("out", 0) == 0 ? outLines : errLines).push_back(l);
  }
  ASSERT_EQ(outLines.size(), 5000u);
  ASSERT_EQ(errLines.size(), 5000u);
  for (int i = 0; i < 5000; ++i) {
    EXPECT_EQ(outLines[i], "out" + std::to_string(i + 1));
    EXPECT_EQ(errLines[i], "err" + std::to_string(i + 1));
  }
}

// A script past its limit is killed with what it started in its group, and the result says so.
TEST_F(ExecuteScriptTest, LimitKillsTheWholeGroup) {
  const std::string pidFile = tmp_ / "daemon.pid";
  writeScript(tmp_ / "deploy.sh",
              "sleep 60 &\necho $! > " + pidFile + "\necho waiting\nsleep 60\n");
  StdoutCapture out;
  const auto start = std::chrono::steady_clock::now();
  // The third argument is the time limit. Past it the script and its background sleep are killed.
  Status s = executeScript(tmp_ / "deploy.sh", "/s", milliseconds(300));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(out.stop(), "waiting\n");
  EXPECT_EQ(s.message(), "脚本执行失败: killed after 300 ms without exiting");
  // The whole call must end well before the script's own 60-second sleep.
  EXPECT_LT(took, std::chrono::seconds(10));
  const pid_t daemon = std::atoi(readFileOrDie(pidFile).c_str());
  ASSERT_GT(daemon, 0);
  bool gone = false;
  // The loop polls for up to 200 × 10 ms. A missing State line means the process is gone, and a Z
  // in it means it is a zombie.
  for (int i = 0; i < 200 && !gone; ++i) {
    // Not our child: it is gone once the kernel has handed it to init and init reaped it, or it
    // lingers as a zombie.
    std::ifstream status("/proc/" + std::to_string(daemon) + "/status");
    std::string line, state;
    while (std::getline(status, line)) {
      if (line.rfind("State:", 0) == 0) state = line;
    }
    gone = state.empty() || state.find('Z') != std::string::npos;
    if (!gone) std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the script's background process survived its limit";
}

TEST_F(ExecuteScriptTest, HealthCheckLines) {
  writeScript(tmp_ / "check.sh", "echo \"checking $1\"\n");
  StdoutCapture out;
  // The check script gets the root as its argument, and its output is printed between a start line
  // and a pass line.
  Status ok = runHealthCheck(tmp_ / "check.sh", "/mnt/media_rw/disk", std::chrono::seconds(5));
  EXPECT_TRUE(ok.ok()) << ok.message();
  EXPECT_EQ(out.stop(), "⏳ 运行健康检查...\nchecking /mnt/media_rw/disk\n✓ 健康检查通过\n");

  writeScript(tmp_ / "check.sh", "echo 'not running' >&2\nexit 1\n");
  StdoutCapture failed;
  Status bad = runHealthCheck(tmp_ / "check.sh", "/s", std::chrono::seconds(5));
  EXPECT_EQ(bad.message(), "脚本执行失败: exit status 1");
  // On failure the pass line is absent, and the status carries the same script-failure message as
  // executeScript.
  EXPECT_EQ(failed.stop(), "⏳ 运行健康检查...\nnot running\n");
}

}  // namespace
}  // namespace velmora
