// The console as a vanishing adb session leaves it, and the run's log beside it: real pipes (one
// whose reader has gone, one left full and non-blocking) in place of standard output, and a log
// directory that another user owns and plants names in.
#include "console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>

#include "fs.h"
#include "process.h"
#include "test_util.h"

namespace velmora {
namespace {

using testing::readFileOrDie;
using testing::TempDir;
using testing::writeFile;

// Standard output replaced by `fd` for one scope.
class StdoutTo {
 public:
  explicit StdoutTo(int fd) : saved_(::dup(STDOUT_FILENO)) { ::dup2(fd, STDOUT_FILENO); }
  ~StdoutTo() { ::dup2(saved_.get(), STDOUT_FILENO); }

 private:
  UniqueFd saved_;
};

std::string drain(int fd) {
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  return got;
}

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As in the installer: a closed pipe is a write error, not the end of the process.
    oldPipe_ = std::signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override { std::signal(SIGPIPE, oldPipe_); }
  std::string log() const { return tmp_ / "velmora-installer.log"; }

  TempDir tmp_;
  void (*oldPipe_)(int) = nullptr;
};

// What was printed before the log could be opened reaches it first; after that every line goes to
// both. The console's reader goes away mid-run: the lines are dropped there, never in the log.
TEST_F(ConsoleTest, TranscriptSurvivesAConsoleThatGoesAway) {
  Result<Pipe> p = makePipe();
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(::fcntl(p.value().read.get(), F_SETFL, O_NONBLOCK), 0);
  std::string shown;
  {
    StdoutTo out(p.value().write.get());
    ConsoleSession session;
    printLine("banner");
    ASSERT_TRUE(session.openLog(log()));
    printFormat("[%d/5] stage\n", 1);
    shown = drain(p.value().read.get());
    p.value().read.reset();  // the console goes away: EPIPE from here on
    printLine("after the hang-up");
    printRelayedLine("script line");
  }
  EXPECT_EQ(shown, "banner\n[1/5] stage\n");
  EXPECT_EQ(readFileOrDie(log()), "banner\n[1/5] stage\nafter the hang-up\nscript line\n");
  struct stat st;
  ASSERT_EQ(::stat(log().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A non-blocking console that nobody reads: the first line waits for it up to the limit, then
// console output is given up for the run; the log still gets everything. The next run tries the
// console again.
TEST_F(ConsoleTest, FullNonBlockingConsoleIsGivenUp) {
  Result<Pipe> p = makePipe();
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(::fcntl(p.value().write.get(), F_SETFL, O_NONBLOCK), 0);
  ASSERT_EQ(::fcntl(p.value().read.get(), F_SETFL, O_NONBLOCK), 0);
  const std::string filler(4096, 'f');
  while (::write(p.value().write.get(), filler.data(), filler.size()) > 0) {
  }
  {
    StdoutTo out(p.value().write.get());
    ConsoleSession session(std::chrono::milliseconds(100));
    ASSERT_TRUE(session.openLog(log()));
    printLine("waits, then is given up");
    (void)drain(p.value().read.get());  // room again, but the console is given up
    printLine("not tried");
  }
  EXPECT_EQ(drain(p.value().read.get()), "");
  EXPECT_EQ(readFileOrDie(log()), "waits, then is given up\nnot tried\n");
  {
    StdoutTo out(p.value().write.get());
    ConsoleSession next;
    printLine("the next run");
  }
  EXPECT_EQ(drain(p.value().read.get()), "the next run\n");
}

// The log's directory belongs to the shell user: the previous log becomes ".1", a name planted
// there is moved aside or removed, never followed, and a log that cannot be made is no failure.
TEST_F(ConsoleTest, LogRotationInAForeignDirectory) {
  TempDir victims;
  writeFile(victims / "file", "victim\n", 0644);
  struct Case {
    const char* what;
    std::function<void()> plant;
    bool made;
    std::string previous;  // expected in ".1" ("-": no such file)
  };
  const Case cases[] = {
      {"first run", [] {}, true, "-"},
      {"previous log", [&] { writeFile(log(), "last run\n", 0600); }, true, "last run\n"},
      {"a link to a victim",
       [&] { ASSERT_EQ(::symlink((victims / "file").c_str(), log().c_str()), 0); }, true,
       "victim\n"},
      {"a directory as .1",
       [&] {
         writeFile(log(), "last run\n", 0600);
         ASSERT_TRUE(mkdirAll(log() + ".1/sub").ok());
       },
       true, "-"},
      {"directories as both",
       [&] {
         ASSERT_TRUE(mkdirAll(log() + "/sub").ok());
         ASSERT_TRUE(mkdirAll(log() + ".1/sub").ok());
       },
       false, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    (void)removeAll(log());
    (void)removeAll(log() + ".1");
    c.plant();
    bool made = false;
    {
      UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
      StdoutTo out(null.get());
      ConsoleSession session;
      printLine("this run");
      made = session.openLog(log());
    }
    EXPECT_EQ(made, c.made);
    if (c.made) {
      EXPECT_EQ(readFileOrDie(log()), "this run\n");
    }
    struct stat st;
    if (c.previous == "-") {
      EXPECT_TRUE(::lstat((log() + ".1").c_str(), &st) != 0 || S_ISDIR(st.st_mode));
    } else {
      EXPECT_EQ(readFileOrDie(log() + ".1"), c.previous);
    }
    EXPECT_EQ(readFileOrDie(victims / "file"), "victim\n");
  }
}

// Past the cap, relayed script output is counted, not written; the installer's own closing lines
// still are, and a note at the end says how much was left out.
TEST_F(ConsoleTest, LogIsCapped) {
  const std::string line(1023, 's');
  {
    UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    StdoutTo out(null.get());
    ConsoleSession session;
    session.openLog(log());
    printLine("[5/5] 执行部署脚本...");
    for (int i = 0; i < 17 * 1024; ++i) printRelayedLine(line);
    printLine("安装完成！");
  }
  const std::string got = readFileOrDie(log());
  EXPECT_LE(got.size(), kMaxLogBytes);
  const size_t kept = (got.size() - got.find(line)) / 1024;  // whole relayed lines
  ASSERT_GT(kept, 15u * 1024);
  const std::string tail = "安装完成！\n⚠ 日志已达上限 16 MiB：另有 " +
                           std::to_string(17 * 1024 - (kept)) + " 行脚本输出未写入日志\n";
  ASSERT_GE(got.size(), tail.size());
  EXPECT_EQ(got.substr(got.size() - tail.size()), tail);
}

}  // namespace
}  // namespace velmora
