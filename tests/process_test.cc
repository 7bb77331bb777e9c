#include "process.h"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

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

// What a program inherits from the installer: descriptors 0-2 and nothing else, whatever the
// installer holds open (here a pipe without close-on-exec); SIGHUP, SIGINT, SIGTERM and SIGPIPE at
// their defaults and nothing blocked, though the installer ignores or blocks them; and a process
// group of its own, or a session for the deployment script.
TEST(ProcessTest, ChildrenInheritOnlyStandardFdsAndDefaultSignals) {
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);
  struct sigaction ignore {
  }, oldHup{}, oldPipe{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGHUP, &ignore, &oldHup);
  ::sigaction(SIGPIPE, &ignore, &oldPipe);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &block, &oldMask);

  ProcessResult fds = runProcess({"sh", "-c", "ls /proc/$$/fd"}, Capture::kStdout);
  // Ignored (SigIgn) and blocked (SigBlk) masks in hexadecimal, and the process group and session.
  ProcessResult sig = runProcess({"sh", "-c",
                                  "sed -n 's/^Sig\\(Ign\\|Blk\\):[[:space:]]*//p' /proc/$$/status; "
                                  "echo $$ $(cut -d' ' -f5,6 /proc/$$/stat)"},
                                 Capture::kStdout);

  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGHUP, &oldHup, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  ::close(leaked[0]);
  ::close(leaked[1]);

  EXPECT_EQ(fds.output, "0\n1\n2\n");
  std::vector<std::string> lines;
  for (std::string_view l : split(sig.output, '\n')) lines.emplace_back(l);
  ASSERT_GE(lines.size(), 3u) << sig.output;
  const unsigned long ignored = std::stoul(lines[0], nullptr, 16);
  const unsigned long blocked = std::stoul(lines[1], nullptr, 16);
  for (int s : {SIGHUP, SIGINT, SIGTERM, SIGPIPE}) {
    EXPECT_EQ(ignored & (1ul << (s - 1)), 0u) << "signal " << s << " ignored";
    EXPECT_EQ(blocked & (1ul << (s - 1)), 0u) << "signal " << s << " blocked";
  }
  std::vector<std::string_view> ids = fields(lines[2]);
  ASSERT_EQ(ids.size(), 3u) << lines[2];
  EXPECT_EQ(ids[1], ids[0]) << "not the leader of its own process group";
  EXPECT_NE(ids[2], ids[0]) << "a session of its own, unasked";

  Result<Pipe> out = makePipe();
  ASSERT_TRUE(out.ok());
  Result<pid_t> leader = spawnProcess({"sh", "-c", "echo $$ $(cut -d' ' -f5,6 /proc/$$/stat)"},
                                      out.value().write.get(), -1, Detach::kSession);
  ASSERT_TRUE(leader.ok()) << leader.message();
  out.value().write.reset();
  EXPECT_TRUE(waitProcess(leader.value()).status.ok());
  char buf[128];
  ssize_t n = ::read(out.value().read.get(), buf, sizeof buf);
  ASSERT_GT(n, 0);
  std::vector<std::string_view> session = fields(std::string_view(buf, size_t(n)));
  ASSERT_EQ(session.size(), 3u);
  EXPECT_EQ(session[1], session[0]);
  EXPECT_EQ(session[2], session[0]) << "not the leader of its own session";
}

// A hang-up sent to the installer's process group while it starts programs never reaches one:
// each leaves the group, with any hang-up that reached it discarded, before SIGHUP is back at its
// default. Here the test process is the installer: SIGHUP ignored, a group of its own, and a
// thread that sends SIGHUP to that group without a pause while the programs start.
TEST(ProcessTest, HangUpToTheGroupNeverReachesAStartingProgram) {
  if (std::getenv("VELMORA_TEST_EMULATOR")) {
    GTEST_SKIP() << "an emulator runs the start as a fork: the window is not there";
  }
  struct sigaction ignore {
  }, oldHup{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGHUP, &ignore, &oldHup);
  // The test runner's group is not ours to send signals to.
  if (::getpgrp() != ::getpid()) {
    ASSERT_EQ(::setpgid(0, 0), 0);
  }
  const pid_t group = ::getpgrp();
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread hangUps([&] {
    while (!stop && sent < 2000000) {
      ::kill(-group, SIGHUP);
      ++sent;
    }
  });
  int reachedExec = 0;
  std::string failures;
  constexpr int kStarts = 200;
  for (int i = 0; i < kStarts; ++i) {
    ProcessResult r = runProcess({"echo", "started"}, Capture::kStdout);
    if (r.status.ok() && r.output == "started\n") {
      ++reachedExec;
    } else if (failures.size() < 200) {
      failures += r.status.message() + "; ";
    }
  }
  stop = true;
  hangUps.join();
  ::sigaction(SIGHUP, &oldHup, nullptr);
  EXPECT_GT(sent.load(), kStarts) << "the hang-ups did not overlap the starts";
  EXPECT_EQ(reachedExec, kStarts) << failures;
}

// Makes close_range fail with ENOSYS in this process from now on, as on a kernel before 5.9.
bool hideCloseRange() {
#if defined(__x86_64__)
  constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#endif
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 436 /* close_range */, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {sizeof code / sizeof code[0], code};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// Without close_range (kernels before 5.9) the child closes what /proc/self/fd lists, and
// without /proc every descriptor number below the limit: the program still gets 0-2 only. Run in
// a child process, since a seccomp filter cannot be taken back (and /proc is hidden only in a
// mount namespace of its own).
TEST(ProcessTest, OnlyStandardFdsWithoutCloseRange) {
  if (std::getenv("VELMORA_TEST_EMULATOR")) GTEST_SKIP() << "no seccomp under an emulator";
  for (bool withoutProc : {false, true}) {
    SCOPED_TRACE(withoutProc ? "without /proc" : "with /proc");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (withoutProc && (::unshare(CLONE_NEWNS) != 0 ||
                          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                          ::mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0)) {
        ::_exit(77);
      }
      int leaked[2];
      if (::pipe(leaked) != 0 || !hideCloseRange()) ::_exit(2);
      // The shell names the descriptors it can use; dash takes single digits.
      ProcessResult r = runProcess({"sh", "-c",
                                    "for f in 0 1 2 3 4 5 6 7 8 9; do "
                                    "(: <&$f) 2>/dev/null && printf '%s ' $f; done; true"},
                                   Capture::kStdout);
      ::_exit(r.status.ok() && r.output == "0 1 2 " ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
      std::cout << "[  SKIPPED ] without /proc: no mount namespace here (needs root)\n";
      continue;
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a descriptor above 2 reached the program";
  }
}

// A limit ends a program that runs past it, and what it started in its process group.
TEST(ProcessTest, LimitKillsTheProgramAndItsGroup) {
  ProcessResult r = runProcess({"sh", "-c", "echo started; sleep 1000 & wait"}, Capture::kCombined,
                               std::chrono::milliseconds(200));
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.status.message(), "killed after 200 ms without exiting");
  EXPECT_EQ(r.output, "started\n");

  ProcessResult quick =
      runProcess({"sh", "-c", "exit 4"}, Capture::kDiscard, std::chrono::seconds(60));
  EXPECT_EQ(quick.status.message(), "exit status 4");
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
