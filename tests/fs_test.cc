#include "fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_util.h"

namespace velmora {
namespace {

using testing::TempDir;
using testing::writeFile;

TEST(PathTest, CleanAndJoin) {
  struct {
    std::string in, want;
  } cases[] = {{"", "."},       {"/", "/"},        {"a//b/", "a/b"},     {"/a/./b/../c", "/a/c"},
               {"/../x", "/x"}, {"../a/..", ".."}, {"a/../../b", "../b"}};
  for (auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(joinPath("/mnt/media_rw/disk/", "Cache", "installer"),
            "/mnt/media_rw/disk/Cache/installer");
  EXPECT_EQ(joinPath("/data/local", "/etc/passwd"), "/data/local/etc/passwd");
  EXPECT_EQ(joinPath("/data/local", "../../etc"), "/etc");
}

TEST(FsTest, MkdirAllStateListAndRemove) {
  TempDir tmp;
  ASSERT_TRUE(mkdirAll(tmp / "a/b/c", 0755).ok());
  ASSERT_TRUE(mkdirAll(tmp / "a/b/c", 0755).ok());  // again: fine
  writeFile(tmp / "a/file", "x");
  Status notDir = mkdirAll(tmp / "a/file/sub");
  ASSERT_FALSE(notDir.ok());
  EXPECT_EQ(notDir.message(), "mkdir " + (tmp / "a/file") + ": not a directory");

  EXPECT_EQ(pathState(tmp / "a/b"), PathState::kExists);
  EXPECT_EQ(pathState(tmp / "missing"), PathState::kAbsent);
  EXPECT_EQ(pathState(tmp / "a/file/x"), PathState::kUnknown);  // ENOTDIR is not absence

  ASSERT_EQ(::symlink("b", (tmp / "a/link").c_str()), 0);
  writeFile(tmp / "a/.hidden", "");
  Result<std::vector<DirEntry>> list = readDirSorted(tmp / "a");
  ASSERT_TRUE(list.ok());
  std::vector<std::string> names;
  for (auto& e : list.value()) names.push_back(e.name + (e.isDir ? "/" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "b/", "file", "link"}));
  EXPECT_FALSE(readDirSorted(tmp / "nope").ok());

  // removeAll does not follow links out of the tree.
  TempDir outside;
  writeFile(outside / "keep", "k");
  ASSERT_EQ(::symlink(outside.path().c_str(), (tmp / "a/b/out").c_str()), 0);
  ASSERT_TRUE(removeAll(tmp / "a").ok());
  EXPECT_EQ(pathState(tmp / "a"), PathState::kAbsent);
  EXPECT_EQ(pathState(outside / "keep"), PathState::kExists);
  EXPECT_TRUE(removeAll(tmp / "a").ok());  // absent: success
}

TEST(FsTest, MkdirAllDeepPathsAndLinksOnTheWay) {
  TempDir tmp;
  std::string deep = tmp / "";
  while (deep.size() < 3800) deep += "d/";
  ASSERT_TRUE(mkdirAll(deep, 0755).ok());
  EXPECT_EQ(pathState(deep), PathState::kExists);

  // mkdirAll follows links on the way (the device's own layout), as the system call would.
  TempDir real;
  ASSERT_EQ(::symlink(real.path().c_str(), (tmp / "link").c_str()), 0);
  ASSERT_TRUE(mkdirAll(tmp / "link/x/y").ok());
  EXPECT_EQ(pathState(real / "x/y"), PathState::kExists);
}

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
    EXPECT_EQ(s.ok() ? "" : s.message(), c.error) << c.path;
  }
}

}  // namespace
}  // namespace velmora
