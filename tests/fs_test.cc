/*
 * Exercises the path and directory helpers from fs.h on real temporary trees: lexical cleaning and
 * joining of paths, recursive creation, existence probing, sorted listing, removal that keeps to
 * its tree, the check for symbolic links between a root and a path, emptying and walking a tree
 * through held descriptors, and opening a private cache directory. Each test builds its tree with
 * TempDir and writeFile, calls one helper, then checks the result through pathState and
 * readDirSorted, so those two are relied on by every later test. Symbolic links that point into a
 * second TempDir show whether a helper stays inside its own tree. The mount test runs in a forked
 * child and reports what it saw back through a pipe.
 */
#include "fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_util.h"

namespace velmora {
namespace {

using testing::TempDir;
using testing::writeFile;

// The cases fix cleanPath's rules: empty becomes ".", repeated and trailing slashes drop, "."
// vanishes and ".." removes its parent. A ".." above "/" is discarded, while a leading ".." on a
// relative path is kept, so "a/../../b" reduces to "../b".
TEST(PathTest, CleanAndJoin) {
  struct {
    std::string in, want;
  } cases[] = {{"", "."},       {"/", "/"},        {"a//b/", "a/b"},     {"/a/./b/../c", "/a/c"},
               {"/../x", "/x"}, {"../a/..", ".."}, {"a/../../b", "../b"}};
  for (auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
  // The trailing slash on the first part does not come out doubled in the joined result.
  EXPECT_EQ(joinPath("/mnt/media_rw/disk/", "Cache", "installer"),
            "/mnt/media_rw/disk/Cache/installer");
  // An absolute later part is placed below the earlier ones rather than starting a new root.
  EXPECT_EQ(joinPath("/data/local", "/etc/passwd"), "/data/local/etc/passwd");
  // The joined string is cleaned afterwards, so "/data/local/../../etc" climbs out and becomes
  // "/etc".
  EXPECT_EQ(joinPath("/data/local", "../../etc"), "/etc");
}

TEST(FsTest, MkdirAllStateListAndRemove) {
  TempDir tmp;
  ASSERT_TRUE(mkdirAll(tmp / "a/b/c", 0755).ok());
  // A second call on a tree that already exists succeeds.
  ASSERT_TRUE(mkdirAll(tmp / "a/b/c", 0755).ok());  // again: fine
  writeFile(tmp / "a/file", "x");
  Status notDir = mkdirAll(tmp / "a/file/sub");
  ASSERT_FALSE(notDir.ok());
  // The error names the component that is a regular file, not the full path that was asked for.
  EXPECT_EQ(notDir.message(), "mkdir " + (tmp / "a/file") + ": not a directory");

  EXPECT_EQ(pathState(tmp / "a/b"), PathState::kExists);
  EXPECT_EQ(pathState(tmp / "missing"), PathState::kAbsent);
  EXPECT_EQ(pathState(tmp / "a/file/x"), PathState::kUnknown);  // ENOTDIR is not absence

  // The link is relative and points at the sibling directory "b".
  ASSERT_EQ(::symlink("b", (tmp / "a/link").c_str()), 0);
  writeFile(tmp / "a/.hidden", "");
  Result<std::vector<DirEntry>> list = readDirSorted(tmp / "a");
  ASSERT_TRUE(list.ok());
  std::vector<std::string> names;
  for (auto& e : list.value()) names.push_back(e.name + (e.isDir ? "/" : ""));
  // Hidden entries are listed and names come in byte order. The link carries no "/", so isDir
  // describes the link itself and not its target.
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "b/", "file", "link"}));
  EXPECT_FALSE(readDirSorted(tmp / "nope").ok());

  // removeAll does not follow links out of the tree.
  TempDir outside;
  writeFile(outside / "keep", "k");
  // A link inside the tree points at a directory outside it; removing the tree must delete only
  // the link.
  ASSERT_EQ(::symlink(outside.path().c_str(), (tmp / "a/b/out").c_str()), 0);
  ASSERT_TRUE(removeAll(tmp / "a").ok());
  EXPECT_EQ(pathState(tmp / "a"), PathState::kAbsent);
  EXPECT_EQ(pathState(outside / "keep"), PathState::kExists);
  // Removing a path that is already absent counts as success.
  EXPECT_TRUE(removeAll(tmp / "a").ok());  // absent: success
}

TEST(FsTest, MkdirAllDeepPathsAndLinksOnTheWay) {
  TempDir tmp;
  // tmp / "" ends in a slash, so each "d/" adds one more level; the loop stops once the path
  // reaches 3800 bytes, near Linux's 4096-byte path limit.
  std::string deep = tmp / "";
  while (deep.size() < 3800) deep += "d/";
  ASSERT_TRUE(mkdirAll(deep, 0755).ok());
  EXPECT_EQ(pathState(deep), PathState::kExists);

  // mkdirAll follows links on the way (the device's own layout), as the system call would.
  TempDir real;
  ASSERT_EQ(::symlink(real.path().c_str(), (tmp / "link").c_str()), 0);
  // The path runs through a link to another TempDir, and the created levels appear under that
  // directory's real path.
  ASSERT_TRUE(mkdirAll(tmp / "link/x/y").ok());
  EXPECT_EQ(pathState(real / "x/y"), PathState::kExists);
}

// Each row gives a root, a path and the expected message. Missing components below the root pass,
// and so does a regular file in the way ("file/x"). A link used as the root itself is accepted. A
// link below the root is refused with a message that names the path and the first link met. A path
// outside the root is refused. ".." is cleaned before the check, so the last row reports the
// cleaned path.
TEST(FsTest, CheckNoSymlinkBelow) {
  TempDir tmp, elsewhere;
  const std::string root = tmp / "local";
  ASSERT_TRUE(mkdirAll(root + "/docker/bin").ok());
  writeFile(root + "/docker/file", "");
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (root + "/docker/data").c_str()), 0);
  ASSERT_EQ(::symlink(root.c_str(), (tmp / "rootlink").c_str()), 0);
  struct {
    std::string root, path, error;  // error "" means success
  } cases[] = {
      {root, root, ""},
      {root, root + "/docker/bin", ""},
      {root, root + "/docker/bin/missing/deeper", ""},
      {root, root + "/docker/file/x", ""},
      {tmp / "rootlink", tmp / "rootlink/docker/bin", ""},  // the root may be a link
      {root, root + "/docker/data",
       root + "/docker/data: " + root + "/docker/data is a symbolic link"},
      {root, root + "/docker/data/x/y",
       root + "/docker/data/x/y: " + root + "/docker/data is a symbolic link"},
      {root + "/docker", tmp / "other", tmp / "other: not inside " + root + "/docker"},
      {root, root + "/../local/docker/data",
       root + "/docker/data: " + root + "/docker/data is a symbolic link"},
  };
  for (auto& c : cases) {
    Status s = checkNoSymlinkBelow(c.root, c.path);
    // The empty string stands for success, so one comparison covers both outcomes.
    EXPECT_EQ(s.ok() ? "" : s.message(), c.error) << c.path;
  }
}

// Deeper than the descriptors the process may hold: the walk holds two at a time, and never
// leaves the tree through a link.
TEST(FsTest, EmptyDirAtDeepTreesAndLinks) {
  TempDir tmp, outside;
  writeFile(outside / "keep", "k");
  std::string deep = tmp / "top";
  // 1500 levels, far more than the 64 descriptors the walk will be allowed further down.
  for (int i = 0; i < 1500; ++i) deep += "/d";
  ASSERT_TRUE(mkdirAll(deep).ok());
  writeFile(deep + "/leaf", "x");
  ASSERT_EQ(::symlink(outside.path().c_str(), (tmp / "top/d/out").c_str()), 0);
  // A link to a file outside the tree; only the link may go, and the file it names must stay.
  ASSERT_EQ(::symlink((outside / "keep").c_str(), (tmp / "top/d/d/keep").c_str()), 0);
  // Opening a FIFO for reading with no writer blocks, so its removal would hang the test if the
  // walk opened it.
  ASSERT_EQ(::mkfifo((tmp / "top/fifo").c_str(), 0600), 0);
  ASSERT_TRUE(mkdirAll(tmp / "top/e/f/g").ok());

  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit low = old;
  low.rlim_cur = 64;
  // Only the soft limit is lowered, which is why the old value can be restored without privilege.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  UniqueFd top(::open((tmp / "top").c_str(), O_RDONLY | O_DIRECTORY));
  Status s = emptyDirAt(top.get(), tmp / "top");
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(s.ok()) << s.message();

  Result<std::vector<DirEntry>> left = readDirSorted(tmp / "top");
  ASSERT_TRUE(left.ok());
  // The directory that was passed in stays, now empty.
  EXPECT_TRUE(left.value().empty());
  Result<std::vector<DirEntry>> kept = readDirSorted(outside.path());
  ASSERT_TRUE(kept.ok());
  // Only "keep" remains outside, with its content, so neither link was followed.
  ASSERT_EQ(kept.value().size(), 1u);
  EXPECT_EQ(testing::readFileOrDie(outside / "keep"), "k");
}

// A tree walked through held directories: every entry once, in name order, a directory before
// and after what it holds; a link is met as a link and never followed, a skipped directory is not
// entered, and a file system mounted in the tree is met but never entered. The mount needs a
// mount namespace of its own (root): made in a child process, which reports what it met.
TEST(FsTest, WalkTreeStaysOnItsFileSystem) {
  TempDir tmp, outside;
  writeFile(outside / "secret", "s");
  ASSERT_TRUE(mkdirAll(tmp / "top/a/b").ok());
  ASSERT_TRUE(mkdirAll(tmp / "top/mnt").ok());
  ASSERT_TRUE(mkdirAll(tmp / "top/skip/inner").ok());
  writeFile(tmp / "top/a/b/f", "x");
  writeFile(tmp / "top/z", "z");
  ASSERT_EQ(::symlink(outside.path().c_str(), (tmp / "top/a/out").c_str()), 0);

  int fds[2];
  // The child writes its log into the pipe and the parent reads it, because the child's own test
  // results would not reach gtest.
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    std::string log;
    // The child gets a mount namespace of its own and makes "/" recursively private, so the tmpfs
    // mounted on top/mnt does not propagate back to the parent's namespace. Any failure is reduced
    // to "no mount".
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", (tmp / "top/mnt").c_str(), "tmpfs", 0, nullptr) != 0) {
      log = "no mount";
    } else {
      // A file inside the mounted tmpfs; it must never appear in the log.
      writeFile(tmp / "top/mnt/other", "o");
      UniqueFd top(::open((tmp / "top").c_str(), O_PATH | O_DIRECTORY));
      Status s = walkTree(top.get(), tmp / "top",
                          {[&](const TreeEntry& e) -> Result<TreeStep> {
                             // Stripping the TempDir path plus 5 characters removes the "/top/"
                             // prefix, leaving paths relative to top. Each entry also logs its
                             // depth and whether it is a link or sits on another device.
                             log += format("%s %d%s%s;", e.path.substr(tmp.path().size() + 5),
                                           int(e.depth), S_ISLNK(e.st.st_mode) ? " link" : "",
                                           e.otherDevice ? " mount" : "");
                             return e.name == "skip" ? TreeStep::kSkip : TreeStep::kDescend;
                           },
                           [&](const TreeEntry& e, int fd) -> Status {
                             struct stat st;
                             if (::fstat(fd, &st) != 0 || st.st_ino != e.st.st_ino) {
                               return Error{"not the directory entered"};
                             }
                             log += "/" + e.name + ";";
                             return {};
                           }});
      if (!s) log += "error: " + s.message();
    }
    (void)!::write(fds[1], log.data(), log.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string log;
  char buf[4096];
  // EOF comes only after the child exits, because the parent has already closed its own write end.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) log.append(buf, size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (log == "no mount") GTEST_SKIP() << "no mount namespace here (needs root)";
  // Trace of the log: "a" is met at depth 0, then b and f deeper, then "/b;" as b is left. "out"
  // is logged as a link and not entered, and "/a;" closes a. "mnt" is met as a mount with no leave
  // record. "skip" is met, but the kSkip returned at 174 keeps "skip/inner" out and gives it no
  // leave record either.
  EXPECT_EQ(log, "a 0;a/b 1;a/b/f 2;/b;a/out 1 link;/a;mnt 0 mount;skip 0;z 0;");
}

// The download cache below a disk that others write: reached without links, kept to this user
// alone, and emptied of whatever someone else put there.
TEST(FsTest, OpenPrivateDir) {
  TempDir outside;
  writeFile(outside / "victim", "victim\n");
  const std::string victimDir = outside / "dir";
  ASSERT_TRUE(mkdirAll(victimDir).ok());
  // lstat reports the link itself, not its target; the result is uid and permission bits, or "-"
  // when nothing is there.
  auto owner = [](const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0
               ? std::to_string(st.st_uid) + " " + std::to_string(st.st_mode & 07777)
               : "-";
  };
  // 0700 is printed in decimal, so the expected text is the uid followed by "448".
  const std::string mine = std::to_string(::geteuid()) + " " + std::to_string(0700);

  {  // Nothing there yet: both made, 0700.
    TempDir disk;
    // Both missing levels are created by this one call.
    Result<HeldDir> d = openPrivateDir(disk.path(), "Cache/installer", 0700);
    ASSERT_TRUE(d.ok()) << d.message();
    EXPECT_EQ(d.value().path, disk / "Cache/installer");
    EXPECT_EQ(owner(disk / "Cache"), mine);
    EXPECT_EQ(owner(disk / "Cache/installer"), mine);
    // Ours already, as an earlier run left it: what is in it stays.
    writeFile(disk / "Cache/installer/version.txt", "kept");
    d = openPrivateDir(disk.path(), "Cache/installer", 0700);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(testing::readFileOrDie(disk / "Cache/installer/version.txt"), "kept");
    // Removed through its descriptors; a directory that took its name meanwhile is not touched.
    ASSERT_TRUE(removeHeldDir(d.value()).ok());
    EXPECT_EQ(pathState(disk / "Cache/installer"), PathState::kAbsent);
    EXPECT_EQ(pathState(disk / "Cache"), PathState::kExists);
    d = openPrivateDir(disk.path(), "Cache/installer", 0700);
    ASSERT_TRUE(d.ok());
    // The held directory is moved away and a fresh one takes its name. Removal then goes by
    // descriptor, so "other" in the newcomer survives.
    ASSERT_EQ(::rename((disk / "Cache/installer").c_str(), (disk / "moved").c_str()), 0);
    ASSERT_TRUE(mkdirAll(disk / "Cache/installer").ok());
    writeFile(disk / "Cache/installer/other", "");
    ASSERT_TRUE(removeHeldDir(d.value()).ok());
    EXPECT_EQ(pathState(disk / "Cache/installer/other"), PathState::kExists);
  }
  // Two variants: "Cache" itself is a link, or "Cache" is real and "installer" is the link. Both
  // point at victimDir.
  for (const std::string& linked : {std::string("Cache"), std::string("Cache/installer")}) {
    TempDir disk;
    ASSERT_TRUE(mkdirAll(disk / "Cache").ok());
    if (linked == "Cache") {
      // "Cache" is removed so that the link can take its name.
      ASSERT_EQ(::rmdir((disk / "Cache").c_str()), 0);
    }
    ASSERT_EQ(::symlink(victimDir.c_str(), (disk / linked).c_str()), 0);
    Result<HeldDir> d = openPrivateDir(disk.path(), "Cache/installer", 0700);
    ASSERT_FALSE(d.ok());
    // The message names the requested path and the first component that is a link.
    EXPECT_EQ(d.message(), disk / "Cache/installer: " + (disk / linked) + " is a symbolic link");
    // The victim keeps its owner and mode and stays empty, so nothing was created or changed
    // through the link.
    EXPECT_EQ(owner(victimDir), std::to_string(::geteuid()) + " " + std::to_string(0755));
    Result<std::vector<DirEntry>> victim = readDirSorted(victimDir);
    ASSERT_TRUE(victim.ok());
    EXPECT_TRUE(victim.value().empty()) << linked;
  }
  {  // Another user's (where this test may change owners), open to all, with things planted.
    TempDir disk;
    const std::string cache = disk / "Cache/installer";
    ASSERT_TRUE(mkdirAll(cache + "/sub/deeper").ok());
    writeFile(cache + "/docker-1.2.tar.gz", "planted");
    writeFile(cache + "/sub/deeper/x", "planted");
    ASSERT_EQ(::symlink((outside / "victim").c_str(), (cache + "/version.txt").c_str()), 0);
    ASSERT_EQ(::mkfifo((cache + "/fifo").c_str(), 0666), 0);
    if (::geteuid() == 0) {
      // Ownership can only be handed to another uid when running as root; otherwise only the mode
      // is opened up.
      ASSERT_EQ(::chown(cache.c_str(), 1023, 1023), 0);
    }
    ASSERT_EQ(::chmod(cache.c_str(), 0777), 0);
    Result<HeldDir> d = openPrivateDir(disk.path(), "Cache/installer", 0700);
    ASSERT_TRUE(d.ok()) << d.message();
    // The directory ends up owned by the effective uid with mode 0700, emptied of every planted
    // entry.
    EXPECT_EQ(owner(cache), mine);
    Result<std::vector<DirEntry>> left = readDirSorted(cache);
    ASSERT_TRUE(left.ok());
    EXPECT_TRUE(left.value().empty());
    // The planted link was removed rather than followed, so the file it named is unchanged.
    EXPECT_EQ(testing::readFileOrDie(outside / "victim"), "victim\n");
  }
}

}  // namespace
}  // namespace velmora
