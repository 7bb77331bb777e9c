#include "console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "config.h"
#include "fs.h"

namespace velmora {

namespace {

// Room kept in the log for the installer's own lines once relayed output has reached the cap.
constexpr uint64_t kLogReserve = 64 * 1024;

struct ConsoleState {
  std::mutex mu;
  bool consoleGone = false;
  Clock::duration waitLimit = kConsoleWaitLimit;
  bool session = false;
  bool holding = false;  // no log yet: the transcript waits in `held`
  std::string held;
  UniqueFd log;
  uint64_t logBytes = 0;
  uint64_t droppedLines = 0;
};

ConsoleState& state() {
  static ConsoleState s;
  return s;
}

// Writes all of `text` to standard output, waiting at most the limit for a console that does
// not take it; any failure gives the console up.
void writeConsole(ConsoleState& s, std::string_view text) {
  const Clock::time_point deadline = Clock::now() + s.waitLimit;
  while (!text.empty() && !s.consoleGone) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n >= 0) {
      text.remove_prefix(size_t(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      s.consoleGone = true;  // EIO from a hung-up pty, EPIPE from a closed pipe, ...
      return;
    }
    // A non-blocking console that is full: wait for room until the line's time is up.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{STDOUT_FILENO, POLLOUT, 0};
    if (ms <= 0 || ::poll(&p, 1, int(std::min<int64_t>(ms, INT32_MAX))) == 0) {
      s.consoleGone = true;
    }
  }
}

void writeLog(ConsoleState& s, std::string_view text, bool relayed) {
  if (s.holding) {
    if (s.held.size() + text.size() <= kMaxLogBytes) s.held.append(text);
    return;
  }
  if (!s.log.valid()) return;
  const uint64_t cap = relayed ? kMaxLogBytes - kLogReserve : kMaxLogBytes;
  if (s.logBytes + text.size() > cap) {
    if (relayed) ++s.droppedLines;
    return;
  }
  if (!writeAll(s.log.get(), text, "log")) {
    s.log.reset();  // a full or failing disk: no more log for this run
    return;
  }
  s.logBytes += text.size();
}

void write(std::string_view text, bool relayed) {
  ConsoleState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.session) writeLog(s, text, relayed);
  writeConsole(s, text);
}

std::string withNewline(std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line).push_back('\n');
  return buf;
}

}  // namespace

void consoleWrite(std::string_view text) { write(text, false); }

void printLine(std::string_view line) { write(withNewline(line), false); }

void printRelayedLine(std::string_view line) { write(withNewline(line), true); }

ConsoleSession::ConsoleSession(std::chrono::steady_clock::duration waitLimit) {
  ConsoleState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.consoleGone = false;
  s.waitLimit = waitLimit;
  s.session = true;
  s.holding = true;
  s.held.clear();
  s.log.reset();
  s.logBytes = 0;
  s.droppedLines = 0;
}

ConsoleSession::~ConsoleSession() {
  ConsoleState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.log.valid() && s.droppedLines > 0) {
    (void)writeAll(s.log.get(),
                   format("⚠ 日志已达上限 %d MiB：另有 %d 行脚本输出未写入日志\n",
                          kMaxLogBytes >> 20, s.droppedLines),
                   "log");
  }
  s.log.reset();
  s.session = false;
  s.holding = false;
  s.held.clear();
  s.held.shrink_to_fit();
  s.waitLimit = kConsoleWaitLimit;
}

bool ConsoleSession::openLog(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : path.substr(0, std::max<size_t>(slash, 1));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string old = name + ".1";

  UniqueFd log;
  // The directory belongs to another user: only names inside it are used, never followed.
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dirFd.valid() && !name.empty()) {
    if (::renameat(dirFd.get(), name.c_str(), dirFd.get(), old.c_str()) != 0 && errno != ENOENT) {
      (void)::unlinkat(dirFd.get(), name.c_str(), 0);  // ".1" is in the way: this log goes
    }
    log.reset(::openat(dirFd.get(), name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (log.valid() && ::fchmod(log.get(), 0600) != 0) log.reset();
  }

  ConsoleState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.holding = false;
  std::string held = std::move(s.held);
  s.held.clear();
  s.log = std::move(log);
  writeLog(s, held, false);
  return s.log.valid();
}

}  // namespace velmora
