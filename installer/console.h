// The console: standard output, unbuffered, and the run's transcript. Every call writes its text
// whole (a lock keeps calls from several threads apart), so progress lines and relayed script
// output never mix within a line.
//
// The console may go away at any moment (adb disconnects, the pty hangs up, the reader of a pipe
// exits): a write that fails (EIO, EPIPE, ...) is dropped and the console given up for the rest of
// the run; a console that does not take a line within the wait limit (10 s, a non-blocking
// descriptor nobody reads) is given up the same way. Nothing the console does fails the run.
//
// While a ConsoleSession lives, everything written is also kept for its log: held in memory until
// the log is opened, then appended to it. The log is capped (kMaxLogBytes): relayed script output
// that would pass the cap, less a reserve for the installer's own closing lines, is only counted,
// and the count is noted at the end of the log. A log that cannot be created or written is simply
// not kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "text.h"

namespace velmora {

// How long one line may wait for a console that does not take it (a non-blocking descriptor
// nobody reads) before console output is given up for the run.
inline constexpr std::chrono::seconds kConsoleWaitLimit{10};

// Writes `text` exactly as given (no newline added).
void consoleWrite(std::string_view text);
// Writes `line` followed by "\n".
void printLine(std::string_view line = {});
// The same for a line of the deployment script's output (see the log's cap above).
void printRelayedLine(std::string_view line);
// Writes the formatted text; the format carries its own "\n" or "\r".
template <class... Args>
void printFormat(FormatFor<Args...> fmt, const Args&... args) {
  consoleWrite(format<Args...>(fmt, args...));
}

inline constexpr uint64_t kMaxLogBytes = uint64_t(16) << 20;

// One run's console. Construction gives the console a fresh start (a console given up by an
// earlier run in this process is tried again) and starts holding the transcript; at most one
// session lives at a time.
class ConsoleSession {
 public:
  explicit ConsoleSession(std::chrono::steady_clock::duration waitLimit = kConsoleWaitLimit);
  ~ConsoleSession();  // notes what the cap left out, closes the log
  ConsoleSession(const ConsoleSession&) = delete;
  ConsoleSession& operator=(const ConsoleSession&) = delete;

  // Starts the log at `path`, in a directory another user may own: a file already there is
  // renamed to `path` + ".1" (replacing that name), and the log is created afresh (O_EXCL,
  // O_NOFOLLOW, mode 0600) with the transcript so far. False when no log could be made.
  bool openLog(const std::string& path);
};

}  // namespace velmora
