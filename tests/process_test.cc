#include "process.h"

#include <gtest/gtest.h>

#include <cstdlib>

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
  EXPECT_EQ(killed.status.message(), "signal: killed");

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
  EXPECT_EQ(r.status.message(), "exec: \"pkill\": executable file not found in $PATH");

  // qemu-user starts the child before its exec fails; the child then exits with status 127.
  if (std::getenv("VELMORA_TEST_EMULATOR")) {
    GTEST_SKIP() << "under an emulator a program that cannot be executed is not a start error";
  }
  testing::writeFile(tmp / "noexec", "#!/bin/sh\n", 0644);
  ProcessResult direct = runProcess({tmp / "noexec"}, Capture::kDiscard);
  EXPECT_FALSE(direct.started);
  EXPECT_EQ(direct.status.message(), "fork/exec " + (tmp / "noexec") + ": permission denied");
}

}  // namespace
}  // namespace velmora
