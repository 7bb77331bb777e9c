#include "process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include "test_util.h"

namespace velmora {
namespace {

TEST(ProcessTest, CaptureModesAndEndings) {
  ProcessResult out = runProcess({"sh", "-c", "echo out; echo err >&2"}, Capture::kStdout);
  EXPECT_TRUE(out.status.ok());
  EXPECT_EQ(out.output, "out\n");

  ProcessResult both =
      runProcess({"sh", "-c", "echo out; echo err >&2; exit 3"}, Capture::kCombined);
  EXPECT_EQ(both.output, "out\nerr\n");
  EXPECT_TRUE(both.exited);
  EXPECT_EQ(both.exitCode, 3);
  EXPECT_EQ(both.status.message(), "exit status 3");

  ProcessResult killed = runProcess({"sh", "-c", "kill -9 $$"}, Capture::kDiscard);
  EXPECT_FALSE(killed.exited);
  EXPECT_EQ(killed.status.message(), "killed by signal 9 (Killed)");

  // Standard input is the null device.
  ProcessResult in = runProcess({"sh", "-c", "read x || echo eof"}, Capture::kStdout);
  EXPECT_EQ(in.output, "eof\n");
}

TEST(ProcessTest, MissingProgramIsAStartError) {
  testing::TempDir tmp;
  std::string oldPath = std::getenv("PATH");
  setenv("PATH", tmp.path().c_str(), 1);
  ProcessResult r = runProcess({"pkill", "-9", "x"}, Capture::kDiscard);
  setenv("PATH", oldPath.c_str(), 1);
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.status.message(), "pkill: not found on PATH");

  // qemu-user starts the child before its exec fails; the child then exits with status 127.
  if (std::getenv("VELMORA_TEST_EMULATOR")) {
    GTEST_SKIP() << "under an emulator a program that cannot be executed is not a start error";
  }
  testing::writeFile(tmp / "noexec", "#!/bin/sh\n", 0644);
  ProcessResult direct = runProcess({tmp / "noexec"}, Capture::kDiscard);
  EXPECT_FALSE(direct.started);
  EXPECT_EQ(direct.status.message(), "start " + (tmp / "noexec") + ": permission denied");
}

// A program that leaves a background child on its output: runProcess returns once the program
// itself has exited, with everything the program wrote (the old runner read to end of file and
// hung for as long as the child lived).
TEST(ProcessTest, ReturnsWhenTheProgramExitsThoughAChildHoldsItsOutput) {
  testing::TempDir tmp;
  const std::string pidFile = tmp / "child.pid";
  std::future<ProcessResult> done = std::async(std::launch::async, [&] {
    return runProcess(
        {"sh", "-c",
         "echo stopping; sleep 60 & echo $! > " + pidFile + "; seq 1 20000 | tail -n 1"},
        Capture::kCombined);
  });
  const bool finished = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (auto pid = std::atoi(testing::readFileOrDie(pidFile).c_str()); pid > 0) ::kill(pid, SIGKILL);
  ProcessResult r = done.get();
  ASSERT_TRUE(finished) << "runProcess waited for the background child";
  EXPECT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.output, "stopping\n20000\n");
}

// Output beyond the cap is read (the program is never blocked on a full pipe) and dropped.
TEST(ProcessTest, CapturedOutputIsBounded) {
  ProcessResult r =
      runProcess({"sh", "-c", "head -c 5000000 /dev/zero; echo done >&2"}, Capture::kCombined);
  EXPECT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.output.size(), kMaxCapturedOutput);
}

}  // namespace
}  // namespace velmora
