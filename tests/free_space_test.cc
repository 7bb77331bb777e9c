// The free-space reserve of a download: the rule, its edges and the text of its failure. The check
// on a real small file system is in download_test.cc.
#include "free_space.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

constexpr int64_t kMiB = int64_t(1) << 20;

TEST(FreeSpaceTest, ReserveIsFivePercentUpTo256MiB) {
  const std::pair<int64_t, int64_t> cases[] = {
      {0, 0},
      {-1, 0},
      {20, 1},
      {100 * kMiB, 5 * kMiB},
      {1024 * kMiB, 1024 * kMiB / 20},
      {5120 * kMiB, 256 * kMiB},  // where the two meet
      {5120 * kMiB + 20, 256 * kMiB},
      {int64_t(1) << 50, 256 * kMiB},
  };
  for (const auto& [size, reserve] : cases) EXPECT_EQ(freeSpaceReserve(size), reserve) << size;
}

TEST(FreeSpaceTest, AWriteMayUseAllButTheReserve) {
  const DiskSpace disk{100 * kMiB, 30 * kMiB};  // reserve 5 MiB
  EXPECT_TRUE(leavesReserve(disk, 0));
  EXPECT_TRUE(leavesReserve(disk, 25 * kMiB));
  EXPECT_FALSE(leavesReserve(disk, 25 * kMiB + 1));
  EXPECT_FALSE(leavesReserve({100 * kMiB, 5 * kMiB - 1}, 0));  // already inside it
  EXPECT_TRUE(leavesReserve({0, 0}, 0));                       // a file system without a size

  const Error e = noRoomError("/mnt/x/Cache/installer/a.part", disk, 40 * kMiB + 1);
  EXPECT_EQ(e.message,
            "空间不足: /mnt/x/Cache/installer/a.part 需要 46 MB (含保留 5 MB)，可用 30 MB");
  EXPECT_EQ(e.code, std::errc::no_space_on_device);
}

}  // namespace
}  // namespace velmora
