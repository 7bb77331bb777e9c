/*
 * Checks the reading of mountinfo text: parseMountInfo turns each line it can parse into a
 * MountEntry, skipping the rest, and decodes octal escapes in mount points and filesystem types;
 * mountPointsBelow then filters those entries by path.
 */
#include "mounts.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(MountInfoTest, ParsesAndDecodesEscapes) {
  const std::string info =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "35 22 0:30 / /data/local/docker/run rw,nosuid - tmpfs tmpfs rw\n"
      "36 22 8:1 /data/x /data/local/docker/shared\\040dir rw - ext4 /dev/sda1 rw\n"
      "37 35 0:31 / /data/local/docker/run/inner\\134n rw - tmpfs none rw\n"
      "garbage line\n"
      "38 22 0:32 / /mnt/a\\011b rw - fuse\\040x none rw\n";
  const std::vector<MountEntry> m = parseMountInfo(info);
  // Six lines, one of them garbage, give five entries.
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[1].mountId, 35u);
  EXPECT_EQ(m[1].parentId, 22u);
  EXPECT_EQ(m[2].mountPoint, "/data/local/docker/shared dir");
  // \134 decodes to a backslash, so the n after it stays a plain letter and no newline appears.
  EXPECT_EQ(m[3].mountPoint, "/data/local/docker/run/inner\\n");
  EXPECT_EQ(m[4].mountPoint, "/mnt/a\tb");
  EXPECT_EQ(m[4].fsType, "fuse x");
  // Below a tree, deepest first; the tree itself and its neighbours are not below it.
  EXPECT_EQ(mountPointsBelow(m, "/data/local/docker"),
            (std::vector<std::string>{"/data/local/docker/run/inner\\n", "/data/local/docker/run",
                                      "/data/local/docker/shared dir"}));
  EXPECT_TRUE(mountPointsBelow(m, "/data/local/docker/run/inner\\n").empty());
  EXPECT_TRUE(mountPointsBelow(m, "/data/local/dock").empty());
  // An escape cut short stays as it is.
  EXPECT_EQ(unescapeMountField("a\\04"), "a\\04");
  // Octal 400 is 256, more than a byte holds, so the escape is kept as written.
  EXPECT_EQ(unescapeMountField("a\\400"), "a\\400");
}

}  // namespace
}  // namespace velmora
