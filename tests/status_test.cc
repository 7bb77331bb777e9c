/*
 * Tests of the install status report. statusText renders a StatusReport as human lines and
 * statusExitCode gives its exit code, while statusPorcelainText gives the same facts as key=value
 * lines for programs. supervisordProcesses finds PIDs by scanning a proc-style directory.
 * gatherStatus builds the report from the live and previous trees, their release records and a
 * probe of the run lock. A StatusReport is built from, in order, the live path, the live and
 * previous TreeStatus, the supervisord PIDs, the lock holder and a lock problem text.
 */
#include "status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "fs.h"
#include "lock.h"
#include "test_util.h"
#include "trees.h"

namespace velmora {
namespace {

using testing::TempDir;
using testing::writeFile;

InstallRecord record(std::string version, std::optional<int64_t> at) {
  // Only the version and install time vary. The two 64-character strings, the storage root and the
  // installer version are fixed.
  return InstallRecord{std::move(version),
                       std::string(64, 'a'),
                       std::string(64, 'b'),
                       "/mnt/media_rw/usb",
                       "1.1.0",
                       at};
}

TEST(StatusTextTest, Cases) {
  // A TreeStatus is built from whether the tree is present, its optional record, and a problem
  // text for a record that cannot be read.
  TreeStatus withRecord{true, record("27.5.1", 1797522012), ""};
  TreeStatus noRecord{true, std::nullopt, ""};
  TreeStatus badRecord{true, std::nullopt, "read /d/.velmora-release: missing key VERSION"};
  TreeStatus absent;
  struct Case {
    const char* name;
    StatusReport report;
    std::string want;
    int exit;
  };
  // Of these four cases, only the one with no live tree exits 1. A missing previous tree, a
  // stopped supervisord or an unreadable record each leave the code at 0.
  const Case cases[] = {
      {"installed, previous of an older installer, supervisor and a run",
       {"/data/local/docker", withRecord, noRecord, {812, 90}, pid_t(4242), ""},
       "✓ 已安装: 版本 27.5.1\n"
       "  存储目录: /mnt/media_rw/usb\n"
       "  安装时间: 2026-12-17 15:40:12 UTC\n"
       "✓ 上一版本（可用 --rollback 切换）: 版本未知（没有安装记录）\n"
       "✓ supervisord 正在运行 (PID 812, 90)\n"
       "⏳ 安装程序正在运行 (PID 4242)\n",
       0},
      {"nothing installed",
       {"/data/local/docker", absent, absent, {}, std::nullopt, ""},
       "✗ 未安装: /data/local/docker 不存在\n"
       "⚠ 没有保留的上一版本\n"
       "⚠ supervisord 未运行\n"
       "✓ 没有正在运行的安装程序\n",
       1},
      {"a record that cannot be read, a clock before the build, an unknown holder",
       {"/data/local/docker",
        badRecord,
        TreeStatus{true, record("1.0", std::nullopt), ""},
        {},
        pid_t(0),
        ""},
       "✓ 已安装: 版本未知（没有安装记录）\n"
       "⚠ 安装记录无法读取: read /d/.velmora-release: missing key VERSION\n"
       "✓ 上一版本（可用 --rollback 切换）: 版本 1.0\n"
       "  存储目录: /mnt/media_rw/usb\n"
       "  安装时间: 未知\n"
       "⚠ supervisord 未运行\n"
       "⏳ 安装程序正在运行 (PID 未知)\n",
       0},
      {"a lock that cannot be checked",
       {"/data/local/docker",
        noRecord,
        absent,
        {7},
        std::nullopt,
        "open /data/local/.velmora-installer.lock: is a symbolic link"},
       "✓ 已安装: 版本未知（没有安装记录）\n"
       "⚠ 没有保留的上一版本\n"
       "✓ supervisord 正在运行 (PID 7)\n"
       "⚠ 无法检查安装锁: open /data/local/.velmora-installer.lock: is a symbolic link\n",
       0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(statusText(c.report), c.want) << c.name;
    EXPECT_EQ(statusExitCode(c.report), c.exit) << c.name;
  }
  // Time 0 renders as the epoch in UTC, and a missing time gives the same text as an unset install
  // time.
  EXPECT_EQ(recordTimeText(0), "1970-01-01 00:00:00 UTC");
  EXPECT_EQ(recordTimeText(std::nullopt), "未知");
}

// The same facts for programs: every key on every report, values escaped to one line.
TEST(StatusTextTest, Porcelain) {
  TreeStatus withRecord{true, record("27.5.1", 1797522012), ""};
  // Every key appears in every report, with empty values kept. A previous tree without a record
  // gives previous=yes and an empty previous_version.
  EXPECT_EQ(statusPorcelainText({"/data/local/docker",
                                 withRecord,
                                 TreeStatus{true, std::nullopt, ""},
                                 {812, 90},
                                 pid_t(4242),
                                 ""}),
            "installed=yes\nversion=27.5.1\ninstalled_at=1797522012\n"
            "storage_root=/mnt/media_rw/usb\nprevious=yes\nprevious_version=\nrunning=yes\n"
            "supervisord_pids=812,90\nlock=held\nlock_pid=4242\n");
  EXPECT_EQ(statusPorcelainText({"/data/local/docker", {}, {}, {}, std::nullopt, ""}),
            "installed=no\nversion=\ninstalled_at=\nstorage_root=\nprevious=no\n"
            "previous_version=\nrunning=no\nsupervisord_pids=\nlock=free\nlock_pid=\n");
  // A holder whose PID is unknown; a lock that cannot be checked; a version with a line break.
  TreeStatus odd{true, record("1.0\nrunning=no", std::nullopt), ""};
  const std::string unknown =
      statusPorcelainText({"/data/local/docker", odd, {}, {}, pid_t(0), ""});
  // The newline in the version is escaped to \x0a, so the version stays on one line and cannot add
  // a running=no line.
  EXPECT_NE(unknown.find("version=1.0\\x0arunning=no\ninstalled_at=\n"), std::string::npos)
      << unknown;
  // Holder PID 0 reports the lock as held with an empty lock_pid.
  EXPECT_NE(unknown.find("lock=held\nlock_pid=\n"), std::string::npos);
  // Any lock problem text gives lock=unknown.
  EXPECT_NE(statusPorcelainText({"/d", {}, {}, {}, std::nullopt, "open /l: permission denied"})
                .find("lock=unknown\n"),
            std::string::npos);
}

TEST(SupervisordProcessesTest, ExactNameOnly) {
  TempDir proc;
  // Only numeric directories whose comm is exactly "supervisord" count: 13 and 14 differ only by
  // extra text, and "self" is not numeric.
  for (const auto& [pid, comm] :
       std::initializer_list<std::pair<const char*, const char*>>{{"12", "supervisord\n"},
                                                                  {"3", "supervisord\n"},
                                                                  {"13", "supervisord-agent\n"},
                                                                  {"14", "xsupervisord\n"},
                                                                  {"self", "supervisord\n"}}) {
    ASSERT_EQ(::mkdir((proc / pid).c_str(), 0755), 0);
    writeFile(proc / pid + "/comm", comm);
  }
  ASSERT_EQ(::mkdir((proc / "15").c_str(), 0755), 0);  // ended while the scan ran: no comm
  // The result is in numeric order: 3 comes before 12, even though "12" sorts first as text.
  // Directory 15, which has no comm, is skipped.
  EXPECT_EQ(supervisordProcesses(proc.path()), (std::vector<pid_t>{3, 12}));
  // A missing proc directory gives an empty list rather than an error.
  EXPECT_TRUE(supervisordProcesses(proc / "missing").empty());
}

// The whole status from a device's files: records read where they are, the lock probed without
// being created or taken, and nothing else changed.
TEST(GatherStatusTest, ReadsTreesAndLockChangingNothing) {
  TempDir data;
  InstallConfig config;
  config.dataLocal = data.path();
  config.dockerDir = data / "docker";
  config.lockPath = data / ".velmora-installer.lock";
  const TreePaths trees = treePaths(config.dataLocal, config.dockerDir);
  ASSERT_TRUE(mkdirAll(trees.live).ok());
  ASSERT_TRUE(mkdirAll(trees.previous).ok());
  // Only the live tree gets a record, so the previous tree is present with no record and no
  // problem.
  ASSERT_TRUE(writeRecord(trees.live, record("2.0", 100)).ok());

  TempDir proc;
  StatusReport report = gatherStatus(config, proc.path());
  EXPECT_EQ(report.livePath, trees.live);
  EXPECT_TRUE(report.live.present);
  ASSERT_TRUE(report.live.record.has_value());
  EXPECT_EQ(report.live.record->version, "2.0");
  EXPECT_TRUE(report.previous.present);
  EXPECT_FALSE(report.previous.record.has_value());
  EXPECT_EQ(report.previous.recordProblem, "");
  EXPECT_FALSE(report.runHolder.has_value());
  EXPECT_EQ(report.lockProblem, "");
  // pathState must still report the lock file as absent after the probe.
  EXPECT_EQ(pathState(config.lockPath), PathState::kAbsent) << "the probe created the lock file";

  {
    Result<LockAttempt> held = takeRunLock(config.lockPath);
    // While this scope holds the lock, gatherStatus reports this process's own PID as the holder.
    ASSERT_TRUE(held.ok() && held.value().held.valid());
    report = gatherStatus(config, proc.path());
    ASSERT_TRUE(report.runHolder.has_value());
    EXPECT_EQ(*report.runHolder, ::getpid());
  }
  // Released: the probe finds no run, and leaves the lock free for the next one.
  report = gatherStatus(config, proc.path());
  EXPECT_FALSE(report.runHolder.has_value());
  // Taking the lock again succeeds, which shows the probe neither kept nor blocked it.
  Result<LockAttempt> again = takeRunLock(config.lockPath);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again.value().held.valid());

  ASSERT_TRUE(removeAll(trees.live).ok());
  // A record holding only VERSION cannot be read, so the previous tree gets a problem text and no
  // record. With the live tree removed, the exit code becomes 1.
  writeFile(trees.previous + "/.velmora-release", "VERSION=1\n");
  report = gatherStatus(config, proc.path());
  EXPECT_FALSE(report.live.present);
  EXPECT_FALSE(report.previous.record.has_value());
  EXPECT_NE(report.previous.recordProblem, "");
  EXPECT_EQ(statusExitCode(report), 1);
}

}  // namespace
}  // namespace velmora
